#pragma once
// The program's look: the toolkit's dark style with a few tweaks, and the colour type the widget
// helpers take.
//
// Supports:
//  - rounded windows, frames, pop-ups and grab handles; titles aligned left;
//  - our own text, window, pop-up, separator and progress-bar colours;
//  - every size scaled for the display.
// Does not:
//  - switch themes at run time, or keep a style per window: apply_style replaces the whole
//    style of the current toolkit context.
#include <cstdint>

namespace zelvora::gui {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The toolkit's dark style with the program's tweaks, sizes scaled for the display.
void apply_style(float scale);

}  // namespace zelvora::gui
