#pragma once
// The cancel confirmation: its window, its buttons, the confirmed cancel and the clean-up of the
// cancelled download's files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "downloader/target_lock.hpp"
#include "platform/channels.hpp"

namespace zelvora::app {

// Texts of the cancel-confirmation window, English in both languages.
inline constexpr std::string_view CONFIRM_CANCEL_TITLE = "⚠  Confirm Cancel";
inline constexpr std::string_view CONFIRM_CANCEL_QUESTION =
    "Are you sure you want to cancel the download?";
inline constexpr std::string_view CONFIRM_CANCEL_NOTE =
    "Partial files will be deleted; the next download starts from the beginning.";
inline constexpr std::string_view CONFIRM_CANCEL_YES = "✕  Yes, Cancel";
inline constexpr std::string_view CONFIRM_CANCEL_KEEP = "◀  Keep Downloading";

// Cancel confirmation window contents, its buttons and the clean-up.
void draw_cancel_confirm_window(DownloaderApp& app);
void draw_cancel_confirm_buttons(DownloaderApp& app);
void confirm_cancel(DownloaderApp& app);
void cancel_cleanup(DownloaderApp& app);
// The clean-up's place among the holders of the download's target and where it tells the window
// that another program's download keeps it from the files. A turn left none is queued when the
// clean-up begins.
struct CleanupTurn {
    std::optional<downloader::TargetTurn> turn;
    std::optional<platform::Sender<std::string>> refusals;
};
// Removes the files only while it holds their target, as a download would.
void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle repaint, CleanupTurn turn = {});

}  // namespace zelvora::app
