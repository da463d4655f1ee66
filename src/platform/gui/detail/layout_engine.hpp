#pragma once
// The layout engine under the widget helpers. The toolkit lays items out top to bottom, so rows,
// right-to-left areas and centred columns place each item explicitly before it is drawn, and
// advance past it afterwards. Internal to the helpers' sources: nothing above this folder
// includes it, so no toolkit type reaches the panels.
//
// Supports:
//  - rows whose items are centred on the row's height of the last frame (a change of height
//    settles in the next frame, which frame_end asks for);
//  - right-to-left areas inside a row or on their own; centred columns;
//  - cards, grids, lists and windows as vertical areas with their own edges;
//  - lengths in points, scaled to pixels once per frame.
// Does not:
//  - wrap a row that is too narrow, or nest a row in another row (a row does not advance the
//    layout around it);
//  - lay out grid cells itself: the toolkit's table does, and items in a cell stack top to
//    bottom.
#include <imgui.h>

#include <deque>
#include <vector>

#include "platform/gui/style.hpp"

namespace zelvora::gui::detail {

enum class Flow { Vertical, Row, RowRtl, Centered };

// Items in a row are centred on the row's height of the last frame (the frame after a change
// settles it).
struct Layout {
    Flow flow = Flow::Vertical;
    float left = 0;
    float right = 0;
    // Rows only.
    ImGuiID id = 0;
    float top = 0;
    float height = 0;
    float measured = 0;
    float cursor = 0;
    float used_right = 0;
    bool has_rtl = false;
    bool any_item = false;
};

struct CardFrame {
    ImDrawListSplitter splitter;
    ImDrawList* draw_list = nullptr;
    ImVec2 start;
    float left = 0;
    float right = 0;
    Rgb fill;
    float radius = 0;
    float bottom_margin = 0;
};

struct WidgetState {
    std::vector<Layout> layouts;
    std::deque<CardFrame> cards;  // the splitters must not move while in use
    float scale = 1.0f;
    bool unsettled = false;
};

WidgetState& state();

// Points to pixels at this frame's scale.
float pts(float points);

ImVec4 to_vec4(Rgb c, float alpha = 1.0f);

bool currently_disabled();

// The innermost layout, or null outside every layout.
Layout* top();
bool in_row();

float region_left();
// The right edge of the current layout (the toolkit's, inside a grid cell).
float region_right();

// Puts the cursor where an item of this size goes in the current layout.
void place(ImVec2 size);
// Advances the current layout past an item drawn at `min` with `size`.
void advance(ImVec2 min, ImVec2 size, bool counts_for_height = true);

}  // namespace zelvora::gui::detail
