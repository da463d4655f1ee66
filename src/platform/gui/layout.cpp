/*
 * Implements the layout scopes as records on the shared stack `state().layouts`: each begin pushes
 * a Layout with its flow and horizontal bounds, and each end pops it and reserves the space the
 * contents took with a Dummy item, so the enclosing layout moves past them. Rows learn their
 * height one frame late: row_begin reads the height stored under the row's id in the toolkit's
 * state storage, and row_end stores the measured height and marks the state unsettled whenever it
 * changed. Cards draw their contents into an upper draw-list channel and fill the background
 * beneath them in card_end. Begin and end calls must nest in matching pairs; most end calls skip
 * their pop when the stack is empty.
 */
#include "platform/gui/layout.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/gui/detail/layout_engine.hpp"

namespace zelvora::gui {

using namespace detail;

// Pushes a CardFrame and an inner vertical Layout whose bounds are the card's edges minus the left
// and right margins; card_end pops both, in the opposite order.
void card_begin(Rgb fill, float corner_radius, Margins margins) {
    WidgetState& s = state();
    CardFrame& card = s.cards.emplace_back();
    card.draw_list = ImGui::GetWindowDrawList();
    card.start = ImGui::GetCursorScreenPos();
    card.left = card.start.x;
    // The card always reaches the right edge of the current region, whatever its contents' width.
    card.right = region_right();
    card.fill = fill;
    card.radius = pts(corner_radius);
    card.bottom_margin = pts(margins.bottom);
    // Contents go to the upper channel; the fill is drawn below them once their height is known.
    card.splitter.Split(card.draw_list, 2);
    card.splitter.SetCurrentChannel(card.draw_list, 1);
    ImGui::SetCursorScreenPos(
        ImVec2(card.start.x + pts(margins.left), card.start.y + pts(margins.top)));
    ImGui::BeginGroup();
    Layout inner;
    inner.flow = Flow::Vertical;
    inner.left = card.start.x + pts(margins.left);
    inner.right = card.right - pts(margins.right);
    s.layouts.push_back(inner);
}

void card_end() {
    WidgetState& s = state();
    if (s.cards.empty()) {
        return;
    }
    // The inner layout was pushed last in card_begin, so it is popped first, before the group
    // ends.
    s.layouts.pop_back();
    ImGui::EndGroup();
    CardFrame& card = s.cards.back();
    // The group's rectangle gives the contents' bottom; with the group ending at y 300 and a
    // bottom margin of 12 (after pts), the fill reaches 312.
    const float bottom = ImGui::GetItemRectMax().y + card.bottom_margin;
    // Channel 0 lies below channel 1, where the contents were drawn, so the fill ends up behind
    // them once Merge flattens the channels.
    card.splitter.SetCurrentChannel(card.draw_list, 0);
    card.draw_list->AddRectFilled(card.start, ImVec2(card.right, bottom),
                                  ImGui::GetColorU32(to_vec4(card.fill)), card.radius);
    card.splitter.Merge(card.draw_list);
    // Copied out because pop_back destroys the frame that `card` refers to.
    const ImVec2 start = card.start;
    const float width = card.right - card.left;
    s.cards.pop_back();
    // A Dummy over the whole card rectangle makes the enclosing layout reserve the card's full
    // size, margins included.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
}

// In a row the gap moves the cursor right, in a right-to-left area it moves left; otherwise, with
// no layout as well, it moves the screen cursor down.
void space(float points) {
    Layout* l = top();
    const float amount = pts(points);
    if (l != nullptr && l->flow == Flow::Row) {
        l->cursor += amount;
    } else if (l != nullptr && l->flow == Flow::RowRtl) {
        l->cursor -= amount;
    } else {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + amount));
    }
}

void row_begin(std::string_view id) {
    Layout l;
    l.flow = Flow::Row;
    l.id = ImGui::GetID(id.data(), id.data() + id.size());
    l.left = region_left();
    l.right = region_right();
    l.top = ImGui::GetCursorScreenPos().y;
    // The height measured in the previous frame, 0 in the first frame the row appears.
    l.height = ImGui::GetStateStorage()->GetFloat(l.id, 0.0f);
    l.cursor = l.left;
    l.used_right = l.left;
    state().layouts.push_back(l);
}

void row_end() {
    WidgetState& s = state();
    if (s.layouts.empty()) {
        return;
    }
    const Layout l = s.layouts.back();
    s.layouts.pop_back();
    // Exact comparison: the first frame reads 0 and measures, say, 24, stores it and marks
    // unsettled; the next frame reads 24, measures 24 and settles.
    if (l.measured != l.height) {
        ImGui::GetStateStorage()->SetFloat(l.id, l.measured);
        s.unsettled = true;
    }
    // A right-to-left area fills the rest of the row, so then the row claims its full width;
    // otherwise only up to the rightmost item.
    const float right = l.has_rtl ? l.right : l.used_right;
    ImGui::SetCursorScreenPos(ImVec2(l.left, l.top));
    ImGui::Dummy(ImVec2(std::max(0.0f, right - l.left), l.measured));
}

void right_to_left_begin() {
    Layout* parent = top();
    Layout l;
    // Inside a row the area copies it, sharing its id, top, height and right edge, then starts at
    // the right edge with its own measurement.
    if (parent != nullptr && parent->flow == Flow::Row) {
        l = *parent;
    } else {
        l.left = region_left();
        l.right = region_right();
        l.top = ImGui::GetCursorScreenPos().y;
    }
    l.flow = Flow::RowRtl;
    l.cursor = l.right;
    l.measured = 0;
    state().layouts.push_back(l);
}

void right_to_left_end() {
    WidgetState& s = state();
    if (s.layouts.empty()) {
        return;
    }
    const Layout l = s.layouts.back();
    s.layouts.pop_back();
    if (Layout* parent = top(); parent != nullptr && parent->flow == Flow::Row) {
        // The row gets the taller of the two measurements, and has_rtl makes row_end claim the
        // row's full width.
        parent->measured = std::max(parent->measured, l.measured);
        parent->has_rtl = true;
    }
}

// Pushes only the bounds and the Centered flow.
void centered_begin() {
    Layout l;
    l.flow = Flow::Centered;
    l.left = region_left();
    l.right = region_right();
    state().layouts.push_back(l);
}

void centered_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
}

void horizontal_separator() {
    const float height = pts(6);
    const float left = region_left();
    const float right = region_right();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(0.0f, right - left), height));
    // With pts(6) at 6 and the cursor at y 100.3, floor gives 103 and the line sits at 103.5, the
    // centre of a pixel row, so it draws one pixel wide.
    const float y = std::floor(pos.y + height / 2);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y + 0.5f), ImVec2(right, y + 0.5f),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

void vertical_separator() {
    const Layout* l = top();
    const float width = pts(6);
    // Uses the row height from the previous frame, falling back to the text line height when there
    // is none yet or no layout.
    const float height = (l != nullptr && l->height > 0) ? l->height : ImGui::GetTextLineHeight();
    place(ImVec2(width, height));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, height));
    const float x = std::floor(pos.x + width / 2) + 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, pos.y), ImVec2(x, pos.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    // The line follows the row; it does not make the row taller.
    advance(pos, ImVec2(width, height), false);
}

bool grid_begin(std::string_view id, float column_spacing, float row_spacing, int columns) {
    // Without borders the toolkit puts one cell padding on each side of a column boundary.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding,
                        ImVec2(pts(column_spacing) / 2, pts(row_spacing) / 2));
    const std::string name(id);
    const bool open =
        ImGui::BeginTable(name.c_str(), columns,
                          ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX |
                              ImGuiTableFlags_NoSavedSettings);
    // The pushed padding is popped here, since the caller must not call grid_end after a false
    // result.
    if (!open) {
        ImGui::PopStyleVar();
        return false;
    }
    Layout l;
    l.flow = Flow::Vertical;
    l.left = region_left();
    l.right = region_right();
    state().layouts.push_back(l);
    return true;
}

void grid_row() {
    ImGui::TableNextRow();
}

void grid_cell() {
    ImGui::TableNextColumn();
}

void grid_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
    ImGui::EndTable();
    // Pops the cell padding pushed in grid_begin, after the table has ended.
    ImGui::PopStyleVar();
}

void begin_disabled(bool disabled) {
    ImGui::BeginDisabled(disabled);
}

void end_disabled() {
    ImGui::EndDisabled();
}

}  // namespace zelvora::gui
