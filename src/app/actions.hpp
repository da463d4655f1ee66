#pragma once
// The user actions: start, pause, resume, cancel request, restart, the folder choice and the bug
// report; and the rows and windows that offer them. The cancel confirmation and the clean-up of a
// cancelled download's files are in app/confirm.hpp.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
// The cancel confirmation is one of the actions; its users reach it through this header too.
#include "app/confirm.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

// Refusals of the start action; English in both languages.
inline constexpr std::string_view NO_CDN_URI_MESSAGE = "No CDN URI available for this product.";
inline constexpr std::string_view NO_USABLE_FILE_NAME_MESSAGE =
    "No usable file name for this product.";

// Download and Restart stay disabled this long after a confirmed cancel.
inline constexpr std::chrono::seconds CANCEL_COOLDOWN{2};

// Control row (buttons by displayed phase) and its actions.
void draw_control_buttons(DownloaderApp& app, const UiTexts& texts);
// The same at a given time (the cool-down is compared with `now`).
void draw_control_buttons(DownloaderApp& app, const UiTexts& texts, Instant now);
// A cool-down whose end equals `now` is over.
bool cooldown_over(const std::optional<Instant>& until, Instant now);
void start_download(DownloaderApp& app, const UiTexts& texts);
void restart_download(DownloaderApp& app, const UiTexts& texts);

// Save-to row and the folder pick.
void draw_save_to_row(DownloaderApp& app, const UiTexts& texts, bool download_active);
void pick_folder_task(std::filesystem::path start_dir, platform::Sender<std::filesystem::path> tx,
                      platform::RepaintHandle ctx);

// A path as text for display: bytes that are not valid UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// The dialog call of pick_folder_task: the native folder dialog unless replaced (tests). An empty
// function restores the native dialog.
using FolderPicker =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& start)>;
void set_folder_picker(FolderPicker picker);

// Error window contents and the bug report.
void draw_error_window(const std::string& error_text, const UiTexts& texts,
                       std::optional<std::string>& error);
void draw_error_buttons(const std::string& error_text, const UiTexts& texts,
                        std::optional<std::string>& error);
std::string url_query_encode(std::string_view text);
std::string bug_report_body(std::string_view error_text);
std::string bug_report_link(std::string_view error_text);

}  // namespace zelvora::app
