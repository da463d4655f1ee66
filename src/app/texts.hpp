#pragma once
// Every text the window shows, in English and Georgian, and the formatting of the numbers in it
// (sizes, speeds, times).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/product.hpp"
#include "app/palette.hpp"
#include "downloader/status.hpp"
#include "platform/field_count.hpp"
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

// Every field of UiTexts in field order, for what treats all the texts alike. Sized by its list,
// and checked against the record: a text added to UiTexts and not here stops the build.
inline constexpr auto UI_TEXT_FIELDS = std::to_array<std::string_view UiTexts::*>({
    &UiTexts::app_title,
    &UiTexts::version_label,
    &UiTexts::select_product,
    &UiTexts::choose_product,
    &UiTexts::file_label,
    &UiTexts::size_label,
    &UiTexts::version_field_label,
    &UiTexts::download_button,
    &UiTexts::pause_button,
    &UiTexts::resume_button,
    &UiTexts::cancel_button,
    &UiTexts::browse_button,
    &UiTexts::restart_button,
    &UiTexts::save_to_label,
    &UiTexts::method_label,
    &UiTexts::status_label,
    &UiTexts::speed_label,
    &UiTexts::eta_label,
    &UiTexts::progress_label,
    &UiTexts::status_idle,
    &UiTexts::loading_products,
    &UiTexts::status_downloading,
    &UiTexts::status_paused,
    &UiTexts::status_verifying,
    &UiTexts::status_done,
    &UiTexts::status_failed,
    &UiTexts::status_cancelled,
    &UiTexts::error_title,
    &UiTexts::close_button,
    &UiTexts::report_bug_button,
    &UiTexts::catalogue_failed_message,
    &UiTexts::select_product_first_message,
    &UiTexts::saved_to_label,
    &UiTexts::method_http,
    &UiTexts::method_azure_blob_sdk,
});

static_assert(UI_TEXT_FIELDS.size() == platform::aggregate_field_count<UiTexts>(),
              "a field of UiTexts is missing from UI_TEXT_FIELDS");
static_assert(platform::all_distinct(UI_TEXT_FIELDS),
              "a field of UiTexts is in UI_TEXT_FIELDS twice");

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
