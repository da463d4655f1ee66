/*
 * Wraps one toolkit frame with the widget helpers' per-frame state and the item registry, and
 * reports whether another frame is needed. frame_begin resets the shared widget state and starts
 * the registry before ImGui::NewFrame; frame_end renders, closes the registry frame, then inspects
 * the toolkit's active windows for ones still measuring themselves.
 */
#include "platform/gui/frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/gui/detail/layout_engine.hpp"
#include "platform/gui/font_atlas.hpp"
#include "platform/gui/item_registry.hpp"

namespace zelvora::gui {

void frame_begin(float scale) {
    detail::WidgetState& s = detail::state();
    s.scale = scale;
    s.layouts.clear();
    s.cards.clear();
    s.unsettled = false;
    ItemRegistry::begin_frame();
    ImGui::NewFrame();
}

bool frame_end() {
    ImGui::Render();
    ItemRegistry::end_frame();
    bool measuring = false;
    for (const ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active) {
            continue;
        }
        // A window that is hidden, or only rendering for hidden frames, is still being measured,
        // so the caller draws again.
        measuring = measuring || w->Hidden || w->HiddenFramesForRenderOnly > 0;
        // Self-sizing windows take the size of the previous frame's contents: when this frame's
        // contents differ, the next frame draws the window at another size.
        if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0) {
            const float ideal_x =
                IM_FLOOR(ImMax(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x);
            const float ideal_y =
                IM_FLOOR(ImMax(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
            measuring =
                measuring || ideal_x != w->ContentSizeIdeal.x || ideal_y != w->ContentSizeIdeal.y;
        }
    }
    return detail::state().unsettled || measuring || font_atlas_outdated();
}

}  // namespace zelvora::gui
