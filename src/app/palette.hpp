#pragma once
// Every colour of the window, named by what it colours, in the widgets' colour type: the status
// colours are part of what status_display returns, the others go to the widgets directly.
#include "platform/gui/style.hpp"

namespace zelvora::app {

using gui::Rgb;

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
inline constexpr Rgb GREY_TEXT = GREY;
// Error messages: the catalogue's failure and the Error window.
inline constexpr Rgb ERROR_RED{255, 0, 0};
inline constexpr Rgb HEADER_TITLE_BLUE{110, 185, 255};
inline constexpr Rgb CARD_TITLE_BLUE{120, 170, 245};
inline constexpr Rgb SAVED_GREEN{0, 255, 0};

// ---- Cards --------------------------------------------------------------------------------

inline constexpr Rgb HEADER_FILL{24, 30, 45};
inline constexpr Rgb CARD_FILL{20, 25, 38};

// ---- Buttons ------------------------------------------------------------------------------

// Download, resume and keep downloading.
inline constexpr Rgb GREEN{34, 120, 34};
inline constexpr Rgb YELLOW{240, 200, 0};
// Cancel and the confirmation that cancels.
inline constexpr Rgb CANCEL_RED{180, 30, 30};
inline constexpr Rgb ORANGE{160, 80, 0};
inline constexpr Rgb WHITE{255, 255, 255};
// The pause button's text.
inline constexpr Rgb BLACK{0, 0, 0};

}  // namespace zelvora::app
