#include "app/texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>

namespace zelvora::app {
namespace {

using downloader::DownloadPhase;

// Every field of both tables, in the order of UI_TEXT_FIELDS; the literals are the texts as the
// window must show them, so a changed letter in either language, or a field that the table names
// in the wrong place, shows here.
TEST(UiTexts, EveryTextOfBothLanguages) {
    struct Row {
        std::string_view field;
        std::string_view en;
        std::string_view ka;
    };
    const Row rows[] = {
        {"app_title", "Zelvora Downloader", "Zelvora - ჩამოტვირთვა"},
        {"version_label", "Version", "ვერსია"},
        {"select_product", "Select product:", "პროდუქტის არჩევა:"},
        {"choose_product", "— choose a product —", "— აირჩიეთ პროდუქტი —"},
        {"file_label", "File:", "ფაილი:"},
        {"size_label", "Size:", "ზომა:"},
        {"version_field_label", "Version:", "ვერსია:"},
        {"download_button", "⬇  Download", "⬇  ჩამოტვირთვა"},
        {"pause_button", "⏸  Pause", "⏸  პაუზა"},
        {"resume_button", "▶  Resume", "▶  გაგრძელება"},
        {"cancel_button", "✕  Cancel", "✕  გაუქმება"},
        {"browse_button", "📁  Browse…", "📁  არჩევა"},
        {"restart_button", "↺  Restart", "↺  თავიდან"},
        {"save_to_label", "Save to:", "ჩაწერის დირექტორია:"},
        {"method_label", "Download method:", "ჩამოტვირთვის მეთოდი:"},
        {"status_label", "Status:", "სტატუსი:"},
        {"speed_label", "Speed:", "სიჩქარე:"},
        {"eta_label", "ETA:", "დარჩ. დრო:"},
        {"progress_label", "Progress:", "პროგრესი:"},
        {"status_idle", "Idle", "უმოქმედო"},
        {"loading_products", "Loading product list…", "პროდუქტების სია იტვირთება…"},
        {"status_downloading", "Downloading…", "ჩამოტვირთვა…"},
        {"status_paused", "Paused", "პაუზა"},
        {"status_verifying", "Verifying file integrity…", "ფაილის მთლიანობის შემოწმება…"},
        {"status_done", "Download complete ✓", "ჩამოტვირთვა დასრულდა ✓"},
        {"status_failed", "Download failed", "ჩამოტვირთვა ვერ მოხერხდა"},
        {"status_cancelled", "Cancelled", "გაუქმდა"},
        {"error_title", "Error", "შეცდომა"},
        {"close_button", "Close", "დახურვა"},
        {"report_bug_button", "Report Bug", "შეცდომის გაგზავნა"},
        {"catalogue_failed_message", "Failed to load product list from server.",
         "სერვერიდან პროდუქტების ჩამოტვირთვა ვერ მოხერხდა."},
        {"select_product_first_message", "Please select a product before downloading.",
         "ჩამოტვირთვამდე აირჩიეთ პროდუქტი."},
        {"saved_to_label", "Saved to:", "შენახულია:"},
        {"method_http", "HTTP (current)", "HTTP (მიმდინარე)"},
        {"method_azure_blob_sdk", "Azure Blob SDK", "Azure Blob SDK"},
    };
    static_assert(std::size(rows) == UI_TEXT_FIELDS.size(), "a field of UiTexts is missing here");
    const UiTexts& en = ui_texts(Language::En);
    const UiTexts& ka = ui_texts(Language::Ka);
    EXPECT_NE(&en, &ka);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(en.*UI_TEXT_FIELDS[i], row.en) << "English " << row.field;
        EXPECT_EQ(ka.*UI_TEXT_FIELDS[i], row.ka) << "Georgian " << row.field;
    }
}

TEST(UiTexts, ProductNamesAreTheSameInBothLanguages) {
    for (Language language : {Language::En, Language::Ka}) {
        EXPECT_EQ(product_name(language, api::Product::Tovrin), "Zelvora Tovrin");
        EXPECT_EQ(product_name(language, api::Product::Pallix), "Zelvora Pallix");
        EXPECT_EQ(product_name(language, api::Product::Nurrow), "Zelvora Nurrow");
        EXPECT_EQ(product_name(language, api::Product::Quenza), "Zelvora Quenza");
    }
    EXPECT_EQ(APP_VERSION, "3.0.10");
}

TEST(StatusDisplay, EveryDisplayedPhase) {
    struct Case {
        DownloadPhase phase;
        std::string_view icon;
        std::string text;
        Rgb color;
    };
    const UiTexts& en = ui_texts(Language::En);
    const Case cases[] = {
        {DownloadPhase::idle(), "\u25CB", "Idle", {160, 160, 160}},
        {DownloadPhase::downloading(), "\U0001F535", "Downloading\u2026", {80, 160, 240}},
        {DownloadPhase::paused(), "\U0001F7E1", "Paused", {220, 180, 0}},
        {DownloadPhase::retrying(3, 4),
         "\U0001F504",
         "Retrying (attempt 3)\u2026 4s",
         {160, 160, 160}},
        {DownloadPhase::verifying(),
         "\U0001F50D",
         "Verifying file integrity\u2026",
         {160, 160, 160}},
        {DownloadPhase::assembling(), "\U0001F527", "Assembling\u2026", {255, 215, 0}},
        {DownloadPhase::done(), "\u2705", "Download complete \u2713", {50, 200, 80}},
        {DownloadPhase::failed(), "\u274C", "Download failed", {220, 60, 60}},
        {DownloadPhase::cancelled(), "\u26D4", "Cancelled", {160, 160, 160}},
    };
    for (const Case& c : cases) {
        const StatusDisplay shown = status_display(c.phase, en);
        EXPECT_EQ(shown.icon, c.icon) << c.text;
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.color, c.color) << c.text;
    }
}

TEST(StatusDisplay, FollowsTheLanguageExceptRetryingAndAssembling) {
    const UiTexts& ka = ui_texts(Language::Ka);
    EXPECT_EQ(status_display(DownloadPhase::paused(), ka).text, ka.status_paused);
    EXPECT_EQ(status_display(DownloadPhase::failed(), ka).text, ka.status_failed);
    EXPECT_EQ(status_display(DownloadPhase::retrying(3, 4), ka).text,
              "Retrying (attempt 3)\u2026 4s");
    EXPECT_EQ(status_display(DownloadPhase::retrying(0, 30), ka).text,
              "Retrying (attempt 0)\u2026 30s");
    EXPECT_EQ(status_display(DownloadPhase::assembling(), ka).text, "Assembling\u2026");
}

TEST(Formats, Bytes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {uint64_t{1} << 40, "1024.0 GB"},
        {std::numeric_limits<uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(format_bytes(n), text) << n;
    }
}

TEST(Formats, Speed) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0 KB/s"},         {512.0, "0 KB/s"},
        {1536.0, "2 KB/s"},      {1048575.0, "1024 KB/s"},
        {1048576.0, "1.0 MB/s"}, {10.0 * 1048576.0 + 52429.0, "10.1 MB/s"},
    };
    for (const auto& [speed, text] : cases) {
        EXPECT_EQ(format_speed(speed), text) << speed;
    }
}

TEST(Formats, Eta) {
    const std::pair<double, const char*> cases[] = {
        {std::numeric_limits<double>::infinity(), "--:--"},
        {-std::numeric_limits<double>::infinity(), "--:--"},
        {std::numeric_limits<double>::quiet_NaN(), "--:--"},
        {0.0, "--:--"},
        {-5.0, "--:--"},
        {0.5, "00:00"},
        {59.9, "00:59"},
        {61.0, "01:01"},
        {3599.0, "59:59"},
        {3600.0, "1:00:00"},
        {3661.9, "1:01:01"},
        {36000.0, "10:00:00"},
        {1e30, "5124095576030431:00:15"},
    };
    for (const auto& [eta, text] : cases) {
        EXPECT_EQ(format_eta(eta), text) << eta;
    }
}

TEST(Formats, Elapsed) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "00:00"},    {59, "00:59"},      {61, "01:01"},
        {3599, "59:59"}, {3600, "01:00:00"}, {360000, "100:00:00"},
    };
    for (const auto& [secs, text] : cases) {
        EXPECT_EQ(format_elapsed(secs), text) << secs;
    }
}

}  // namespace
}  // namespace zelvora::app
