#include "platform/gui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/gui/font_atlas.hpp"

namespace zelvora::gui {

namespace {

enum class Flow { Vertical, Row, RowRtl, Centered };

// Layouts are ours: the toolkit lays items out top to bottom, so rows, right-to-left areas and
// centred columns place each item explicitly before it is drawn. Items in a row are centred on
// the row's height of the last frame (the frame after a change settles it).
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

WidgetState& state() {
    static WidgetState s;
    return s;
}

struct Registry {
    std::mutex mutex;
    std::vector<ItemInfo> current;
    std::vector<ItemInfo> last;
    std::uint64_t frames = 0;
#ifdef ZELVORA_UI_TRACE
    bool trace = true;
#else
    bool trace = false;
#endif
};

Registry& registry() {
    static Registry r;
    return r;
}

float pts(float points) {
    return points * state().scale;
}

ImVec4 to_vec4(Rgb c, float alpha = 1.0f) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

ImVec4 lighten(Rgb c, float factor) {
    auto f = [factor](std::uint8_t v) { return std::min(1.0f, v / 255.0f * factor + 0.04f); };
    return ImVec4(f(c.r), f(c.g), f(c.b), 1.0f);
}

bool currently_disabled() {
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
    if (l == nullptr || GImGui->CurrentTable != nullptr) {
        return available;
    }
    return l->right;
}

// Puts the cursor where an item of this size goes in the current layout.
void place(ImVec2 size) {
    Layout* l = top();
    if (l == nullptr) {
        return;
    }
    switch (l->flow) {
        case Flow::Vertical:
            return;
        case Flow::Centered:
            ImGui::SetCursorScreenPos(ImVec2(std::floor((l->left + l->right - size.x) / 2),
                                             ImGui::GetCursorScreenPos().y));
            return;
        case Flow::Row:
        case Flow::RowRtl: {
            const float y = l->top + std::max(0.0f, std::floor((l->height - size.y) / 2));
            const float x = l->flow == Flow::Row ? l->cursor : l->cursor - size.x;
            ImGui::SetCursorScreenPos(ImVec2(x, y));
            return;
        }
    }
}

// Advances the current layout past an item drawn at `min` with `size`.
void advance(ImVec2 min, ImVec2 size, bool counts_for_height = true) {
    Layout* l = top();
    if (l == nullptr || (l->flow != Flow::Row && l->flow != Flow::RowRtl)) {
        return;
    }
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    if (l->flow == Flow::Row) {
        l->cursor = min.x + size.x + spacing;
        l->used_right = std::max(l->used_right, min.x + size.x);
    } else {
        l->cursor = min.x - spacing;
    }
    if (counts_for_height) {
        l->measured = std::max(l->measured, size.y);
    }
    l->any_item = true;
}

void record_last_item(std::string_view id, std::string_view text, bool enabled) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 size = ImGui::GetItemRectSize();
    ItemRegistry::record(
        {std::string(id), min.x, min.y, size.x, size.y, enabled, std::string(text)});
}

std::string_view visible_part(std::string_view label) {
    const auto hidden = label.find("##");
    return hidden == std::string_view::npos ? label : label.substr(0, hidden);
}

void draw_text(std::string_view text, ImFont* font, std::optional<Rgb> color) {
    const std::string shown = display_text(text);
    ImGui::PushFont(font);
    const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false);
    place(size);
    if (color) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    }
    // Labels wrap at the edge of their area, except in rows and grid cells (which size to them).
    const bool wrap = !in_row() && GImGui->CurrentTable == nullptr;
    if (wrap) {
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
    record_last_item(text, text, !currently_disabled());
}

std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// ---- Texts ------------------------------------------------------------------------------------

void label(std::string_view text, TextStyle style, std::optional<Rgb> color) {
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
    place(ImVec2(text_size.x + style.FramePadding.x * 2, text_size.y + style.FramePadding.y * 2));
    if (!enabled) {
        ImGui::BeginDisabled(true);
    }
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
    const bool active = !currently_disabled();
    if (!enabled) {
        ImGui::EndDisabled();
    }
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    record_last_item(text, visible_part(text), active);
    return clicked && active;
}

// ---- Layout -----------------------------------------------------------------------------------

void card_begin(Rgb fill, float corner_radius, Margins margins) {
    WidgetState& s = state();
    CardFrame& card = s.cards.emplace_back();
    card.draw_list = ImGui::GetWindowDrawList();
    card.start = ImGui::GetCursorScreenPos();
    card.left = card.start.x;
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
    s.layouts.pop_back();
    ImGui::EndGroup();
    CardFrame& card = s.cards.back();
    const float bottom = ImGui::GetItemRectMax().y + card.bottom_margin;
    card.splitter.SetCurrentChannel(card.draw_list, 0);
    card.draw_list->AddRectFilled(card.start, ImVec2(card.right, bottom),
                                  ImGui::GetColorU32(to_vec4(card.fill)), card.radius);
    card.splitter.Merge(card.draw_list);
    const ImVec2 start = card.start;
    const float width = card.right - card.left;
    s.cards.pop_back();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
}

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
    if (l.measured != l.height) {
        ImGui::GetStateStorage()->SetFloat(l.id, l.measured);
        s.unsettled = true;
    }
    const float right = l.has_rtl ? l.right : l.used_right;
    ImGui::SetCursorScreenPos(ImVec2(l.left, l.top));
    ImGui::Dummy(ImVec2(std::max(0.0f, right - l.left), l.measured));
}

void right_to_left_begin() {
    Layout* parent = top();
    Layout l;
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
        parent->measured = std::max(parent->measured, l.measured);
        parent->has_rtl = true;
    }
}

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
    const float y = std::floor(pos.y + height / 2);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(left, y + 0.5f), ImVec2(right, y + 0.5f),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

void vertical_separator() {
    const Layout* l = top();
    const float width = pts(6);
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
    ImGui::PopStyleVar();
}

void begin_disabled(bool disabled) {
    ImGui::BeginDisabled(disabled);
}

void end_disabled() {
    ImGui::EndDisabled();
}

// ---- Widgets ----------------------------------------------------------------------------------

void spinner(float size) {
    const float s = pts(size);
    place(ImVec2(s, s));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(s, s));
    const float thickness = std::max(2.0f, s / 12);
    const float radius = s / 2 - thickness;
    const auto start = static_cast<float>(ImGui::GetTime() * 4.0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(ImVec2(pos.x + s / 2, pos.y + s / 2), radius, start, start + IM_PI * 1.5f, 32);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
    advance(pos, ImVec2(s, s));
    record_last_item("spinner", "", !currently_disabled());
}

bool combo_begin(std::string_view id, std::string_view preview, float width, bool enabled) {
    const std::string shown = display_text(preview);
    const ImVec2 size(pts(width), ImGui::GetFrameHeight());
    place(size);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (!enabled) {
        ImGui::BeginDisabled(true);
    }
    const bool active = !currently_disabled();
    ImGui::SetNextItemWidth(size.x);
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
    record_last_item(text, visible_part(text), !currently_disabled());
    return clicked;
}

void combo_end() {
    if (!state().layouts.empty()) {
        state().layouts.pop_back();
    }
    ImGui::EndCombo();
}

void read_only_text_field(std::string_view id, std::string_view text, float width) {
    static std::string buffer;
    buffer = display_text(text);
    const ImVec2 size(pts(width), ImGui::GetFrameHeight());
    place(size);
    ImGui::SetNextItemWidth(size.x);
    const std::string name = "##" + std::string(id);
    // Read-only: the toolkit never writes into the buffer.
    ImGui::InputText(name.c_str(), buffer.data(), buffer.size() + 1, ImGuiInputTextFlags_ReadOnly);
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    record_last_item(id, text, !currently_disabled());
}

void progress_bar(float fraction, float height, bool show_percentage) {
    if (!(fraction >= 0.0f)) {
        fraction = 0.0f;
    }
    fraction = std::min(fraction, 1.0f);
    const Layout* l = top();
    float width = region_right() - region_left();
    if (l != nullptr && l->flow == Flow::Row) {
        width = l->right - l->cursor;
    }
    const ImVec2 size(std::max(1.0f, width), pts(height));
    place(size);
    ImGui::ProgressBar(fraction, size, show_percentage ? nullptr : "");
    advance(ImGui::GetItemRectMin(), ImGui::GetItemRectSize());
    const std::string text = show_percentage ? fmt::format("{:.0f}%", fraction * 100 + 0.01f) : "";
    record_last_item("progress_bar", text, !currently_disabled());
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
    ItemRegistry::record({std::string(id), pos.x, pos.y, size.x, size.y, true, std::string(title)});
    // Long texts wrap instead of widening the window past the main window.
    Layout l;
    l.left = region_left();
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
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true);
}

// ---- Item registry ----------------------------------------------------------------------------

std::optional<ItemInfo> ItemRegistry::find(std::string_view id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& item : r.last) {
        if (item.id == id) {
            return item;
        }
    }
    return std::nullopt;
}

std::vector<ItemInfo> ItemRegistry::items() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.last;
}

std::uint64_t ItemRegistry::frames() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.frames;
}

void ItemRegistry::set_trace(bool on) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.trace = on;
}

void ItemRegistry::begin_frame() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.current.clear();
}

void ItemRegistry::end_frame() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.last.swap(r.current);
    r.current.clear();
    ++r.frames;
    if (!r.trace) {
        return;
    }
    std::string out;
    for (const auto& item : r.last) {
        out += fmt::format(
            "ui-item frame={} id=\"{}\" x={:.0f} y={:.0f} w={:.0f} h={:.0f} enabled={} "
            "text=\"{}\"\n",
            r.frames, escaped(item.id), item.x, item.y, item.width, item.height,
            item.enabled ? 1 : 0, escaped(item.text));
    }
    out += fmt::format("ui-frame {} items={}\n", r.frames, r.last.size());
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void ItemRegistry::record(ItemInfo item) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.current.push_back(std::move(item));
}

// ---- Frame plumbing ---------------------------------------------------------------------------

void apply_style(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.PopupRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.WindowTitleAlign = ImVec2(0.0f, 0.5f);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = ImVec4(0.86f, 0.86f, 0.86f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(27 / 255.0f, 27 / 255.0f, 27 / 255.0f, 1.0f);
    c[ImGuiCol_PopupBg] = ImVec4(0.10f, 0.10f, 0.11f, 1.0f);
    c[ImGuiCol_Separator] = ImVec4(0.30f, 0.30f, 0.33f, 1.0f);
    c[ImGuiCol_PlotHistogram] = ImVec4(0.22f, 0.47f, 0.82f, 1.0f);
    style.ScaleAllSizes(scale);
    ImGui::GetStyle() = style;
}

void frame_begin(float scale) {
    WidgetState& s = state();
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
    return state().unsettled || measuring || font_atlas_outdated();
}

float ui_scale() {
    return state().scale;
}

}  // namespace zelvora::gui
