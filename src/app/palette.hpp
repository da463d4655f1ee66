#pragma once
// Every colour of the window, named by what it colours. The status colours are part of what
// status_display returns, in the application's own colour type; the others go to the widgets.
#include <cstdint>

#include "platform/gui/style.hpp"

namespace zelvora::app {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;

    bool operator==(const Rgb&) const = default;
};

// ---- Status line --------------------------------------------------------------------------

// Idle, retrying, verifying and cancelled.
inline constexpr Rgb GREY{160, 160, 160};
inline constexpr Rgb DOWNLOADING_BLUE{80, 160, 240};
inline constexpr Rgb PAUSED_YELLOW{220, 180, 0};
inline constexpr Rgb ASSEMBLING_GOLD{255, 215, 0};
inline constexpr Rgb DONE_GREEN{50, 200, 80};
inline constexpr Rgb FAILED_RED{220, 60, 60};

// ---- Texts --------------------------------------------------------------------------------

// Secondary texts: field labels, notes, empty values.
inline constexpr gui::Rgb GREY_TEXT{GREY.r, GREY.g, GREY.b};
// Error messages: the catalogue's failure and the Error window.
inline constexpr gui::Rgb ERROR_RED{255, 0, 0};
inline constexpr gui::Rgb HEADER_TITLE_BLUE{110, 185, 255};
inline constexpr gui::Rgb CARD_TITLE_BLUE{120, 170, 245};
inline constexpr gui::Rgb SAVED_GREEN{0, 255, 0};

// ---- Cards --------------------------------------------------------------------------------

inline constexpr gui::Rgb HEADER_FILL{24, 30, 45};
inline constexpr gui::Rgb CARD_FILL{20, 25, 38};

// ---- Buttons ------------------------------------------------------------------------------

// Download, resume and keep downloading.
inline constexpr gui::Rgb GREEN{34, 120, 34};
inline constexpr gui::Rgb YELLOW{240, 200, 0};
// Cancel and the confirmation that cancels.
inline constexpr gui::Rgb CANCEL_RED{180, 30, 30};
inline constexpr gui::Rgb ORANGE{160, 80, 0};
inline constexpr gui::Rgb WHITE{255, 255, 255};
// The pause button's text.
inline constexpr gui::Rgb BLACK{0, 0, 0};

}  // namespace zelvora::app
