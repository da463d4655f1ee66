#pragma once
// The desktop's folder picker. GTK runs on one long-lived thread of its own, started with the
// first pick and initialised there once, and ended by `stop_folder_dialog`; no other thread
// makes a GTK call.
//
// Supports:
//  - GTK 3's native chooser (the desktop portal where one runs) in folder mode, with a starting
//    folder;
//  - picks from any thread, each waiting for its own answer;
//  - ending the GTK thread before the program returns: an open dialog is closed and answers
//    none, and later picks answer none.
// Does not:
//  - give the dialog a parent window or a title of its own;
//  - close a dialog whose caller stopped waiting: it stays until the user answers it;
//  - try GTK again: without a display at the first pick, every pick answers none.
#include <filesystem>
#include <optional>

namespace zelvora::gui {

// Shows the folder picker, starting in `start` (no starting folder when it is empty), and blocks
// until the user chooses a folder (its path) or dismisses the dialog (none). Without a display the
// answer is none at once. The wait ends early with the runtime's TaskAborted when called from a
// task that is aborted or whose runtime shuts down; the dialog is then left to the user.
std::optional<std::filesystem::path> pick_folder(std::filesystem::path start);

// Ends the GTK thread, if a pick started it, and joins it; a dialog still open is dismissed
// first. For the end of the process: a pick from then on answers none at once.
void stop_folder_dialog();

}  // namespace zelvora::gui
