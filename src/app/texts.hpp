#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/product.hpp"
#include "app/palette.hpp"
#include "downloader/status.hpp"
#include "version.hpp"

namespace zelvora::app {

using zelvora::APP_VERSION;

enum class Language { En, Ka };

// Every fixed text of the window, one instance per language, in the same field order. The two
// blanks after the leading sign of the button texts belong to the texts.
struct UiTexts {
    std::string_view app_title;
    std::string_view version_label;
    std::string_view select_product;
    std::string_view choose_product;
    std::string_view file_label;
    std::string_view size_label;
    std::string_view version_field_label;
    std::string_view download_button;
    std::string_view pause_button;
    std::string_view resume_button;
    std::string_view cancel_button;
    std::string_view browse_button;
    std::string_view restart_button;
    std::string_view save_to_label;
    std::string_view method_label;
    std::string_view status_label;
    std::string_view speed_label;
    std::string_view eta_label;
    std::string_view progress_label;
    std::string_view status_idle;
    std::string_view loading_products;
    std::string_view status_downloading;
    std::string_view status_paused;
    std::string_view status_verifying;
    std::string_view status_done;
    std::string_view status_failed;
    std::string_view status_cancelled;
    std::string_view error_title;
    std::string_view close_button;
    std::string_view report_bug_button;
    std::string_view catalogue_failed_message;
    std::string_view select_product_first_message;
    std::string_view saved_to_label;
    std::string_view method_http;
    std::string_view method_azure_blob_sdk;
};

const UiTexts& ui_texts(Language language);

// Display names of the editions, per language, in edition order.
inline constexpr std::array<std::array<std::string_view, 4>, 2> PRODUCT_NAMES = {{
    {"Zelvora Tovrin", "Zelvora Pallix", "Zelvora Nurrow", "Zelvora Quenza"},
    {"Zelvora Tovrin", "Zelvora Pallix", "Zelvora Nurrow", "Zelvora Quenza"},
}};

std::string_view product_name(Language language, api::Product product);

// What the status line shows for a displayed phase.
struct StatusDisplay {
    std::string_view icon;
    std::string text;
    Rgb color;
};

StatusDisplay status_display(const downloader::DownloadPhase& displayed, const UiTexts& texts);

// "{} B", then KB, MB and GB with one decimal place, in steps of 1024.
std::string format_bytes(uint64_t bytes);
// From bytes per second: whole KB/s below 1024 KB/s, MB/s with one decimal place from there.
std::string format_speed(double bytes_per_second);
// "--:--" for an ETA that is not a positive finite number; "mm:ss" below an hour, "h:mm:ss" from
// there.
std::string format_eta(double seconds);
// "mm:ss" below an hour, "hh:mm:ss" from there.
std::string format_elapsed(uint64_t seconds);

}  // namespace zelvora::app
