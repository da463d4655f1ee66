#pragma once
// Thin widget helpers on top of the immediate-mode toolkit, shared by all panels. Every helper
// takes lengths in points, passes its texts through display_text (so callers give the real
// texts, icons included) and records its item in the ItemRegistry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/fonts.hpp"

namespace zelvora::gui {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Secondary text.
inline constexpr Rgb kGrey{160, 160, 160};

struct Margins {
    float left = 0;
    float right = 0;
    float top = 0;
    float bottom = 0;
};

// ---- Texts --------------------------------------------------------------------------------

// A text in one of the styles; Strong without a colour is bold and brighter than the body.
void label(std::string_view text, TextStyle style = TextStyle::Body,
           std::optional<Rgb> color = std::nullopt);
// A text at an explicit size (the icon sizes 14, 16 and 22) in one family.
void label_sized(std::string_view text, float size, FontFamily family = FontFamily::Proportional,
                 std::optional<Rgb> color = std::nullopt);

// ---- Buttons ------------------------------------------------------------------------------

// The toolkit's button, optionally with its own fill and text colour; true when clicked in this
// frame (never when disabled). A "##suffix" in the text keeps two equal labels apart.
bool button(std::string_view text, std::optional<Rgb> fill = std::nullopt,
            std::optional<Rgb> text_color = std::nullopt, bool enabled = true);

// ---- Layout -------------------------------------------------------------------------------

// A framed area that takes the full width and the height of its contents, its fill drawn
// behind them, without stroke.
void card_begin(Rgb fill, float corner_radius, Margins margins);
void card_end();

// An empty gap in the direction of the current layout, beyond the usual item spacing.
void space(float points);

// Items left to right, centred vertically on the row's height.
void row_begin(std::string_view id);
void row_end();
// Inside a row: the rest of the row, filled from its right edge leftwards.
void right_to_left_begin();
void right_to_left_end();
// Top to bottom, each item centred horizontally.
void centered_begin();
void centered_end();

// A thin line across the width, 6 points high in all (line included).
void horizontal_separator();
// Inside a row: a thin line over the row's height, 6 points wide.
void vertical_separator();

// A grid without stripes; cells are filled row by row with grid_row() and grid_cell().
bool grid_begin(std::string_view id, float column_spacing, float row_spacing, int columns = 2);
void grid_row();
void grid_cell();
void grid_end();  // only after grid_begin returned true

void begin_disabled(bool disabled);
void end_disabled();

// ---- Widgets ------------------------------------------------------------------------------

// A busy indicator of the given diameter in the text colour.
void spinner(float size);

// A drop-down list under a fixed id. When it returns true, list the entries with combo_item
// and close it with combo_end. A disabled list cannot be opened.
bool combo_begin(std::string_view id, std::string_view preview, float width, bool enabled);
bool combo_item(std::string_view text, bool selected);
void combo_end();

void read_only_text_field(std::string_view id, std::string_view text, float width);

// Fills the available width; fraction is limited to 0..1.
void progress_bar(float fraction, float height, bool show_percentage);

// ---- Windows and keys ---------------------------------------------------------------------

// The full-window panel without decoration (inner margin 8, the style's panel fill), always
// behind the floating windows.
void central_panel_begin();
void central_panel_end();

// A floating window centred on the main window: not movable, not collapsible, not resizable,
// sized by its contents, a title bar without close button. Always pair with
// floating_window_end.
bool floating_window_begin(std::string_view id, std::string_view title);
void floating_window_end();

// The Escape key went down in this frame (key repeats count).
bool escape_pressed();

// ---- Scoped forms ---------------------------------------------------------------------------

template <class Body>
void card(Rgb fill, float corner_radius, Margins margins, Body&& body) {
    card_begin(fill, corner_radius, margins);
    std::forward<Body>(body)();
    card_end();
}

template <class Body>
void row(std::string_view id, Body&& body) {
    row_begin(id);
    std::forward<Body>(body)();
    row_end();
}

template <class Body>
void right_to_left(Body&& body) {
    right_to_left_begin();
    std::forward<Body>(body)();
    right_to_left_end();
}

// ---- Item registry ------------------------------------------------------------------------

struct ItemInfo {
    std::string id;  // the label or the explicit id the item was drawn with
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool enabled = true;
    std::string text;  // the text it showed (before display_text)

    float center_x() const { return x + width / 2; }
    float center_y() const { return y + height / 2; }
};

// Rectangles (in window pixels), enabled flags and texts of the items of the last frame.
class ItemRegistry {
  public:
    // The first item of the last completed frame with this id.
    static std::optional<ItemInfo> find(std::string_view id);
    static std::vector<ItemInfo> items();
    static std::uint64_t frames();

    // Prints every item of each frame to stderr, one line per item:
    //   ui-item frame=<n> id="<id>" x=<x> y=<y> w=<w> h=<h> enabled=<0|1> text="<text>"
    // followed by "ui-frame <n> items=<count>". On by default with ZELVORA_UI_TRACE.
    static void set_trace(bool on);

    // Frame boundaries, called by the window and the headless harness.
    static void begin_frame();
    static void end_frame();

    static void record(ItemInfo item);
};

// ---- Frame plumbing (window and headless harness) -----------------------------------------

// The toolkit's dark style with the program's tweaks, sizes scaled for the display.
void apply_style(float scale);
// Starts a toolkit frame: the registry's frame and the helpers' state.
void frame_begin(float scale);
// Ends it (renders the draw data). True when another frame is needed for the layout to settle:
// a row changed height, a window is measuring itself, or new characters need the atlas.
bool frame_end();
// Points to pixels.
float ui_scale();

}  // namespace zelvora::gui
