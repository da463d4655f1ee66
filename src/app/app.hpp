#pragma once
// Per-frame update and the central panel.
#include "app/app_state.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

// Once per frame on the GUI thread: folder channel, catalogue channel, download status and its
// final phases, the clean-ups' refusals, the timed repaint, then the Error window, the confirmation
// window and the panel.
void update(DownloaderApp& app);

// Steps 1 to 4 of the update without drawing (testable without a GUI).
void poll_background(DownloaderApp& app);
void request_timed_repaint(DownloaderApp& app);

void draw_central_panel(DownloaderApp& app, const UiTexts& texts);

}  // namespace zelvora::app
