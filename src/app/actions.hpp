#pragma once
// The user actions: start, pause, resume, cancel request and restart, and the control row that
// offers them. The cancel confirmation and the clean-up of a cancelled download's files are in
// app/confirm.hpp, the save-to row in app/save_to.hpp, the Error window in app/error_window.hpp.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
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
// `start_anew`: Restart's start, whose job removes the part files before it begins.
void start_download(DownloaderApp& app, const UiTexts& texts, bool start_anew);
void restart_download(DownloaderApp& app, const UiTexts& texts);

}  // namespace zelvora::app
