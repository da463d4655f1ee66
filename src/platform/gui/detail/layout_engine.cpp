/*
 * Holds one process-wide WidgetState with the stack of layouts, the cards and the frame's scale,
 * and positions the toolkit's cursor within the innermost layout. A helper calls place with an
 * item's size before drawing it and advance with where it landed afterwards. Only rows keep their
 * own cursor. Vertical layouts leave the toolkit's cursor alone, and centred columns shift only x.
 */
#include "platform/gui/detail/layout_engine.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace zelvora::gui::detail {

WidgetState& state() {
    static WidgetState s;
    return s;
}

float pts(float points) {
    return points * state().scale;
}

ImVec4 to_vec4(Rgb c, float alpha) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

bool currently_disabled() {
    // Reads the current context's item flags, which carry the disabled state set by the toolkit's
    // disabled blocks.
    return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

Layout* top() {
    return state().layouts.empty() ? nullptr : &state().layouts.back();
}

bool in_row() {
    const Layout* l = top();
    return l != nullptr && (l->flow == Flow::Row || l->flow == Flow::RowRtl);
}

float region_left() {
    return ImGui::GetCursorScreenPos().x;
}

float region_right() {
    const float available = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    const Layout* l = top();
    // Inside a table cell the cell's own edge wins over the layout's.
    if (l == nullptr || GImGui->CurrentTable != nullptr) {
        return available;
    }
    return l->right;
}

void place(ImVec2 size) {
    Layout* l = top();
    if (l == nullptr) {
        return;
    }
    switch (l->flow) {
        case Flow::Vertical:
            return;
        case Flow::Centered:
            // Centres between the layout's edges, floored to a whole pixel: edges 0 and 300 with a
            // 101-wide item give x 99.
            ImGui::SetCursorScreenPos(ImVec2(std::floor((l->left + l->right - size.x) / 2),
                                             ImGui::GetCursorScreenPos().y));
            return;
        case Flow::Row:
        case Flow::RowRtl: {
            // Uses the row's height from the last frame; a 30-high row and a 20-high item give top
            // plus 5, and a taller item is not lifted above the top.
            const float y = l->top + std::max(0.0f, std::floor((l->height - size.y) / 2));
            // In a right-to-left row the cursor is the right edge, so the item is placed to its
            // left.
            const float x = l->flow == Flow::Row ? l->cursor : l->cursor - size.x;
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            return;
        }
    }
}

void advance(ImVec2 min, ImVec2 size, bool counts_for_height) {
    Layout* l = top();
    if (l == nullptr || (l->flow != Flow::Row && l->flow != Flow::RowRtl)) {
        return;
    }
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (l->flow == Flow::Row) {
        // With min.x 100, width 40 and spacing 8, the next item starts at 148.
        l->cursor = min.x + size.x + spacing;
        l->used_right = std::max(l->used_right, min.x + size.x);
    } else {
        // Right-to-left items move the cursor leftward and leave used_right untouched.
        l->cursor = min.x - spacing;
    }
    if (counts_for_height) {
        // Keeps the tallest counted item of this frame; callers can exclude items that should not
        // stretch the row.
        l->measured = std::max(l->measured, size.y);
    }
    l->any_item = true;
}

}  // namespace zelvora::gui::detail
