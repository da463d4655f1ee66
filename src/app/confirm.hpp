#pragma once
// The cancel confirmation: its window, its buttons, the confirmed cancel and the clean-up of the
// cancelled download's files.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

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
void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle repaint);

}  // namespace zelvora::app
