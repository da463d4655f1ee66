/*
 * Implements the widget helpers, each in the same order: pass the text through display_text, give
 * place() the item's size before drawing, draw the toolkit item, advance() the current layout by
 * the item's rectangle, and record the item in the ItemRegistry with its text and whether it is
 * enabled. Style colours, fonts and disabled scopes pushed in a call are popped in the same call,
 * and a button or list counts as enabled only when no enclosing disabled scope applies either.
 * Open drop-down lists and both window kinds push a Layout for their contents, which their end
 * functions pop, so those calls must pair.
 */
#include "platform/gui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/gui/detail/layout_engine.hpp"
#include "platform/gui/font_atlas.hpp"

namespace zelvora::gui {

using namespace detail;

namespace {

// Scales each channel and adds 0.04, capped at 1: a channel of 200 with factor 1.15 gives 200/255
// × 1.15 + 0.04 ≈ 0.94.
ImVec4 lighten(Rgb c, float factor) {
    auto f = [factor](std::uint8_t v) { return std::min(1.0f, v / 255.0f * factor + 0.04f); };
    return ImVec4(f(c.r), f(c.g), f(c.b), 1.0f);
}

// The text before a "##" marker, so "Save##top" records "Save"; a label without the marker is
// returned whole.
std::string_view visible_part(std::string_view label) {
    const auto hidden = label.find("##");
    return hidden == std::string_view::npos ? label : label.substr(0, hidden);
}

void draw_text(std::string_view text, ImFont* font, std::optional<Rgb> color) {
    const std::string shown = display_text(text);
    ImGui::PushFont(font);
    // Measured with the font pushed and without hiding a "##" part, since TextUnformatted shows
    // the whole text.
    const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false);
    place(size);
    if (color) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    }
    // Labels wrap at the edge of their area, except in rows and grid cells (which size to them).
    const bool wrap = !in_row() && GImGui->CurrentTable == nullptr;
    if (wrap) {
        // The toolkit takes the wrap position relative to the window, hence the window's x is
        // subtracted.
        ImGui::PushTextWrapPos(region_right() - ImGui::GetWindowPos().x);
    }
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (wrap) {
        ImGui::PopTextWrapPos();
    }
    if (color) {
        ImGui::PopStyleColor();
    }
    ImGui::PopFont();
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    ItemRegistry::record_last_item(text, text, !currently_disabled());
}

}  // namespace

// ---- Texts ------------------------------------------------------------------------------------

void label(std::string_view text, TextStyle style, std::optional<Rgb> color) {
    // Only a missing colour becomes white; a colour given with Strong is kept.
    if (style == TextStyle::Strong && !color) {
        color = Rgb{255, 255, 255};
    }
    draw_text(text, style_font(style), color);
}

void label_sized(std::string_view text, float size, FontFamily family, std::optional<Rgb> color) {
    draw_text(text, sized_font(size, family), color);
}

// ---- Buttons ----------------------------------------------------------------------------------

bool button(std::string_view text, std::optional<Rgb> fill, std::optional<Rgb> text_color,
            bool enabled) {
    const std::string shown = display_text(text);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text_size = ImGui::CalcTextSize(shown.c_str(), nullptr, true);
    // Text size plus frame padding on both sides, the size the toolkit gives a button, so place()
    // knows it before it is drawn.
    place(ImVec2(text_size.x + style.FramePadding.x * 2, text_size.y + style.FramePadding.y * 2));
    if (!enabled) {
        ImGui::BeginDisabled(true);
    }
    // Counts the pushes so that one PopStyleColor removes exactly those.
    int colours = 0;
    if (fill) {
        ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(*fill));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, lighten(*fill, 1.15f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, lighten(*fill, 1.3f));
        colours += 3;
    }
    if (text_color) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*text_color));
        ++colours;
    }
    const bool clicked = ImGui::Button(shown.c_str());
    ImGui::PopStyleColor(colours);
    // Read inside the scope begun above, so both `enabled` and any enclosing disabled scope count.
    const bool active = !currently_disabled();
    if (!enabled) {
        ImGui::EndDisabled();
    }
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    ItemRegistry::record_last_item(text, visible_part(text), active);
    // A click in a disabled scope is never reported.
    return clicked && active;
}

// ---- Widgets ----------------------------------------------------------------------------------

void spinner(float size) {
    const float s = pts(size);
    place(ImVec2(s, s));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(s, s));
    // A diameter of 24 gives a thickness of 2 and a radius of 10, so the stroke stays inside the
    // square; the three-quarter arc turns 4 radians per second.
    const float thickness = std::max(2.0f, s / 12);
    const float radius = s / 2 - thickness;
    const auto start = static_cast<float>(ImGui::GetTime() * 4.0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(ImVec2(pos.x + s / 2, pos.y + s / 2), radius, start, start + IM_PI * 1.5f, 32);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
    advance(pos, ImVec2(s, s));
    ItemRegistry::record_last_item("spinner", "", !currently_disabled());
}

bool combo_begin(std::string_view id, std::string_view preview, float width, bool enabled) {
    const std::string shown = display_text(preview);
    const ImVec2 size(pts(width), ImGui::GetFrameHeight());
    place(size);
    // Taken after place() so the record holds where the box was put.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (!enabled) {
        ImGui::BeginDisabled(true);
    }
    const bool active = !currently_disabled();
    ImGui::SetNextItemWidth(size.x);
    // The "##" prefix hides the id as a label while keeping it as the toolkit's identity.
    const std::string name = "##" + std::string(id);
    bool open = ImGui::BeginCombo(name.c_str(), shown.c_str());
    if (open && !active) {
        // A list left open when it became disabled closes, inside the disabled scope it was
        // opened in.
        ImGui::CloseCurrentPopup();
        ImGui::EndCombo();
        open = false;
    }
    if (!enabled) {
        ImGui::EndDisabled();
    }
    // Once open, the last item is inside the list; the box itself is where it was placed.
    ItemRegistry::record(
        {std::string(id), pos.x, pos.y, size.x, size.y, active, std::string(preview)});
    advance(pos, size);
    // Bounds for the entries inside the open list; combo_end pops them.
    if (open) {
        Layout list;
        list.left = region_left();
        list.right = region_right();
        state().layouts.push_back(list);
    }
    return open;
}

bool combo_item(std::string_view text, bool selected) {
    const std::string shown = display_text(text);
    const bool clicked = ImGui::Selectable(shown.c_str(), selected);
    if (selected) {
        ImGui::SetItemDefaultFocus();
    }
    ItemRegistry::record_last_item(text, visible_part(text), !currently_disabled());
    return clicked;
}

void combo_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
    ImGui::EndCombo();
}

void read_only_text_field(std::string_view id, std::string_view text, float width) {
    // One buffer shared by all calls; each call replaces its contents, and the size passed
    // includes the terminating null.
    static std::string buffer;
    buffer = display_text(text);
    const ImVec2 size(pts(width), ImGui::GetFrameHeight());
    place(size);
    ImGui::SetNextItemWidth(size.x);
    const std::string name = "##" + std::string(id);
    // Read-only: the toolkit never writes into the buffer.
    ImGui::InputText(name.c_str(), buffer.data(), buffer.size() + 1, ImGuiInputTextFlags_ReadOnly);
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    ItemRegistry::record_last_item(id, text, !currently_disabled());
}

void progress_bar(float fraction, float height, bool show_percentage) {
    // The negated test also catches NaN, which fails every comparison; NaN and negatives become 0,
    // and 1.7 becomes 1.
    if (!(fraction >= 0.0f)) {
        fraction = 0.0f;
    }
    fraction = std::min(fraction, 1.0f);
    const Layout* l = top();
    float width = region_right() - region_left();
    if (l != nullptr && l->flow == Flow::Row) {
        // In a row the bar takes what remains from the cursor to the right edge, at least 1 wide.
        width = l->right - l->cursor;
    }
    const ImVec2 size(std::max(1.0f, width), pts(height));
    place(size);
    ImGui::ProgressBar(fraction, size, show_percentage ? nullptr : "");
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    // The 0.01 pushes halves upward: 0.125 gives 12.51 and records "13%".
    const std::string text = show_percentage ? fmt::format("{:.0f}%", fraction * 100 + 0.01f) : "";
    ItemRegistry::record_last_item("progress_bar", text, !currently_disabled());
}

// ---- Windows and keys -------------------------------------------------------------------------

void central_panel_begin() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pts(8), pts(8)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##central_panel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoNavFocus | ImGuiWindowFlags_NoScrollWithMouse);
    // The style values only matter while Begin builds the window, so they are popped at once.
    ImGui::PopStyleVar(3);
    // Floating windows opened before the panel existed must stay in front of it.
    ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
    Layout l;
    l.left = region_left();
    l.right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    state().layouts.push_back(l);
}

void central_panel_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
    ImGui::End();
}

// The "###" part makes the id alone the window's identity, so a changed title keeps the same
// window; the position is reset to the centre every frame.
bool floating_window_begin(std::string_view id, std::string_view title) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const std::string name = display_text(title) + "###" + std::string(id);
    const bool open = ImGui::Begin(name.c_str(), nullptr,
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings);
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // Recorded and the layout pushed whatever Begin returned, which is why floating_window_end
    // must always follow.
    ItemRegistry::record({std::string(id), pos.x, pos.y, size.x, size.y, true, std::string(title)});
    // Long texts wrap instead of widening the window past the main window.
    Layout l;
    l.left = region_left();
    // With a 1000-wide main window texts wrap 800 to the right of the left edge.
    l.right = l.left + viewport->Size.x * 0.8f;
    state().layouts.push_back(l);
    return open;
}

void floating_window_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
    ImGui::End();
}

bool escape_pressed() {
    // With repeat on, a held key reports again at the toolkit's repeat rate.
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true);
}

}  // namespace zelvora::gui
