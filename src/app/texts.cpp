#include "app/texts.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zelvora::app {

namespace {

constexpr UiTexts ENGLISH{
    .app_title = "Zelvora Downloader",
    .version_label = "Version",
    .select_product = "Select product:",
    .choose_product = "— choose a product —",
    .file_label = "File:",
    .size_label = "Size:",
    .version_field_label = "Version:",
    .download_button = "⬇  Download",
    .pause_button = "⏸  Pause",
    .resume_button = "▶  Resume",
    .cancel_button = "✕  Cancel",
    .browse_button = "📁  Browse…",
    .restart_button = "↺  Restart",
    .save_to_label = "Save to:",
    .method_label = "Download method:",
    .status_label = "Status:",
    .speed_label = "Speed:",
    .eta_label = "ETA:",
    .progress_label = "Progress:",
    .status_idle = "Idle",
    .loading_products = "Loading product list…",
    .status_downloading = "Downloading…",
    .status_paused = "Paused",
    .status_verifying = "Verifying file integrity…",
    .status_done = "Download complete ✓",
    .status_failed = "Download failed",
    .status_cancelled = "Cancelled",
    .error_title = "Error",
    .close_button = "Close",
    .report_bug_button = "Report Bug",
    .catalogue_failed_message = "Failed to load product list from server.",
    .select_product_first_message = "Please select a product before downloading.",
    .saved_to_label = "Saved to:",
    .method_http = "HTTP (current)",
    .method_azure_blob_sdk = "Azure Blob SDK",
};

constexpr UiTexts GEORGIAN{
    .app_title = "Zelvora - ჩამოტვირთვა",
    .version_label = "ვერსია",
    .select_product = "პროდუქტის არჩევა:",
    .choose_product = "— აირჩიეთ პროდუქტი —",
    .file_label = "ფაილი:",
    .size_label = "ზომა:",
    .version_field_label = "ვერსია:",
    .download_button = "⬇  ჩამოტვირთვა",
    .pause_button = "⏸  პაუზა",
    .resume_button = "▶  გაგრძელება",
    .cancel_button = "✕  გაუქმება",
    .browse_button = "📁  არჩევა",
    .restart_button = "↺  თავიდან",
    .save_to_label = "ჩაწერის დირექტორია:",
    .method_label = "ჩამოტვირთვის მეთოდი:",
    .status_label = "სტატუსი:",
    .speed_label = "სიჩქარე:",
    .eta_label = "დარჩ. დრო:",
    .progress_label = "პროგრესი:",
    .status_idle = "უმოქმედო",
    .loading_products = "პროდუქტების სია იტვირთება…",
    .status_downloading = "ჩამოტვირთვა…",
    .status_paused = "პაუზა",
    .status_verifying = "ფაილის მთლიანობის შემოწმება…",
    .status_done = "ჩამოტვირთვა დასრულდა ✓",
    .status_failed = "ჩამოტვირთვა ვერ მოხერხდა",
    .status_cancelled = "გაუქმდა",
    .error_title = "შეცდომა",
    .close_button = "დახურვა",
    .report_bug_button = "შეცდომის გაგზავნა",
    .catalogue_failed_message = "სერვერიდან პროდუქტების ჩამოტვირთვა ვერ მოხერხდა.",
    .select_product_first_message = "ჩამოტვირთვამდე აირჩიეთ პროდუქტი.",
    .saved_to_label = "შენახულია:",
    .method_http = "HTTP (მიმდინარე)",
    .method_azure_blob_sdk = "Azure Blob SDK",
};

}  // namespace

const UiTexts& ui_texts(Language language) {
    return language == Language::Ka ? GEORGIAN : ENGLISH;
}

std::string_view product_name(Language language, api::Product product) {
    return PRODUCT_NAMES[static_cast<std::size_t>(language)][static_cast<std::size_t>(product)];
}

StatusDisplay status_display(const downloader::DownloadPhase& displayed, const UiTexts& texts) {
    using downloader::PhaseKind;
    switch (displayed.kind) {
        case PhaseKind::Idle:
            return {"\u25CB", std::string(texts.status_idle), GREY};
        case PhaseKind::Downloading:
            return {"\U0001F535", std::string(texts.status_downloading), DOWNLOADING_BLUE};
        case PhaseKind::Paused:
            return {"\U0001F7E1", std::string(texts.status_paused), PAUSED_YELLOW};
        case PhaseKind::Retrying:
            return {"\U0001F504",
                    fmt::format("Retrying (attempt {})\u2026 {}s", displayed.attempt,
                                displayed.delay_secs),
                    GREY};
        case PhaseKind::Verifying:
            return {"\U0001F50D", std::string(texts.status_verifying), GREY};
        case PhaseKind::Assembling:
            return {"\U0001F527", "Assembling\u2026", ASSEMBLING_GOLD};
        case PhaseKind::Done:
            return {"\u2705", std::string(texts.status_done), DONE_GREEN};
        case PhaseKind::Failed:
            return {"\u274C", std::string(texts.status_failed), FAILED_RED};
        case PhaseKind::Cancelled:
            return {"\u26D4", std::string(texts.status_cancelled), GREY};
    }
    return {"\u25CB", std::string(texts.status_idle), GREY};
}

std::string format_bytes(uint64_t bytes) {
    constexpr uint64_t kib = 1024;
    constexpr uint64_t mib = kib * 1024;
    constexpr uint64_t gib = mib * 1024;
    const double n = static_cast<double>(bytes);
    if (bytes < kib) {
        return fmt::format("{} B", bytes);
    }
    if (bytes < mib) {
        return fmt::format("{:.1f} KB", n / static_cast<double>(kib));
    }
    if (bytes < gib) {
        return fmt::format("{:.1f} MB", n / static_cast<double>(mib));
    }
    return fmt::format("{:.1f} GB", n / static_cast<double>(gib));
}

std::string format_speed(double bytes_per_second) {
    const double k = bytes_per_second / 1024.0;
    if (k >= 1024.0) {
        return fmt::format("{:.1f} MB/s", k / 1024.0);
    }
    return fmt::format("{:.0f} KB/s", k);
}

std::string format_eta(double seconds) {
    if (!(seconds > 0.0) || std::isinf(seconds)) {
        return "--:--";
    }
    // 2^64 as a double: every value from there on saturates.
    constexpr double beyond_u64 = 18446744073709551616.0;
    const uint64_t s = seconds >= beyond_u64 ? std::numeric_limits<uint64_t>::max()
                                             : static_cast<uint64_t>(seconds);
    const uint64_t h = s / 3600;
    const uint64_t m = (s % 3600) / 60;
    const uint64_t r = s % 60;
    if (s > 3599) {
        return fmt::format("{}:{:02}:{:02}", h, m, r);
    }
    return fmt::format("{:02}:{:02}", m, r);
}

std::string format_elapsed(uint64_t seconds) {
    if (seconds > 3599) {
        return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60,
                           seconds % 60);
    }
    return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace zelvora::app
