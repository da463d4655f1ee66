#pragma once
// The user actions: start, pause, resume, cancel request and confirmation, restart and the
// clean-up of a cancelled download's files; and the rows and windows that offer them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/save_to.hpp"  // the confirmation window shows paths with path_display_text
#include "app/texts.hpp"

namespace zelvora::app {

// Refusals of the start action; English in both languages.
inline constexpr std::string_view NO_CDN_URI_MESSAGE = "No CDN URI available for this product.";
inline constexpr std::string_view NO_USABLE_FILE_NAME_MESSAGE =
    "No usable file name for this product.";

// Download and Restart stay disabled this long after a confirmed cancel.
inline constexpr std::chrono::seconds CANCEL_COOLDOWN{2};

// Texts of the cancel-confirmation window, English in both languages.
inline constexpr std::string_view CONFIRM_CANCEL_TITLE = "⚠  Confirm Cancel";
inline constexpr std::string_view CONFIRM_CANCEL_QUESTION =
    "Are you sure you want to cancel the download?";
inline constexpr std::string_view CONFIRM_CANCEL_NOTE =
    "Partial files will be deleted; the next download starts from the beginning.";
inline constexpr std::string_view CONFIRM_CANCEL_YES = "✕  Yes, Cancel";
inline constexpr std::string_view CONFIRM_CANCEL_KEEP = "◀  Keep Downloading";

// Control row (buttons by displayed phase) and its actions.
void draw_control_buttons(DownloaderApp& app, const UiTexts& texts);
// The same at a given time (the cool-down is compared with `now`).
void draw_control_buttons(DownloaderApp& app, const UiTexts& texts, Instant now);
// A cool-down whose end equals `now` is over.
bool cooldown_over(const std::optional<Instant>& until, Instant now);
void start_download(DownloaderApp& app, const UiTexts& texts);
// `start_anew`: Restart's start, whose job removes the part files before it begins.
void start_download(DownloaderApp& app, const UiTexts& texts, bool start_anew);
void restart_download(DownloaderApp& app, const UiTexts& texts);

// Cancel confirmation window contents, its buttons and the clean-up.
void draw_cancel_confirm_window(DownloaderApp& app);
void draw_cancel_confirm_buttons(DownloaderApp& app);
void confirm_cancel(DownloaderApp& app);
void cancel_cleanup(DownloaderApp& app);
void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle ctx);

}  // namespace zelvora::app
