#pragma once
// Thin widget helpers on top of the immediate-mode toolkit, shared by all panels. Every helper
// takes lengths in points, passes its texts through display_text (so callers give the real
// texts, icons included) and records its item in the ItemRegistry. This header also brings in
// the rest of the helpers (style, layouts, item registry, frames), so one include serves a panel.
//
// Supports:
//  - texts in the program's styles and sizes, buttons with their own colours, a busy indicator,
//    drop-down lists, read-only text fields, progress bars;
//  - the full-window panel and floating windows centred on it; the Escape key.
// Does not:
//  - edit text (the text field is read-only), or open more than one drop-down list at a time;
//  - let a floating window be moved, resized or closed from its title bar.
#include <optional>
#include <string_view>

#include "platform/gui/fonts.hpp"
#include "platform/gui/frame.hpp"
#include "platform/gui/item_registry.hpp"
#include "platform/gui/layout.hpp"
#include "platform/gui/style.hpp"

namespace zelvora::gui {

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

}  // namespace zelvora::gui
