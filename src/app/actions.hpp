#pragma once
// The user actions: start, pause, resume, cancel request and confirmation, restart, the clean-up
// of a cancelled download's files, the folder choice and the bug report; and the rows and windows
// that offer them.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

// Control row (buttons by displayed phase) and its actions.
void draw_control_buttons(DownloaderApp& app, const UiTexts& texts);
void start_download(DownloaderApp& app, const UiTexts& texts);
void restart_download(DownloaderApp& app, const UiTexts& texts);

// Save-to row and the folder pick.
void draw_save_to_row(DownloaderApp& app, const UiTexts& texts, bool download_active);
void pick_folder_task(std::filesystem::path start_dir, platform::Sender<std::filesystem::path> tx,
                      platform::RepaintHandle ctx);

// Cancel confirmation window contents, its buttons and the clean-up.
void draw_cancel_confirm_window(DownloaderApp& app);
void draw_cancel_confirm_buttons(DownloaderApp& app);
void confirm_cancel(DownloaderApp& app);
void cancel_cleanup(DownloaderApp& app);
void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle ctx);

// Error window contents and the bug report.
void draw_error_window(const std::string& error_text, const UiTexts& texts,
                       std::optional<std::string>& error);
void draw_error_buttons(const std::string& error_text, const UiTexts& texts,
                        std::optional<std::string>& error);
std::string url_query_encode(std::string_view text);
std::string bug_report_body(std::string_view error_text);
std::string bug_report_link(std::string_view error_text);

}  // namespace zelvora::app
