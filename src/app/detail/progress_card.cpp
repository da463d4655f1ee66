#include "app/detail/progress_card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/palette.hpp"
#include "app/panels.hpp"
#include "platform/gui/widgets.hpp"

namespace zelvora::app {

namespace {

using downloader::PhaseKind;
using gui::TextStyle;

constexpr float BAR_HEIGHT = 20;
constexpr float ROW_ICON_SIZE = 14;

// The time since the start while the download runs, then the frozen time.
std::optional<Duration> running_time(const DownloaderApp& app) {
    if (app.started_at) {
        const Instant now = platform::Clock::now();
        return now > *app.started_at ? now - *app.started_at : Duration::zero();
    }
    return app.elapsed;
}

float bar_fraction(const downloader::DownloadStatus& status) {
    if (status.total == 0) {
        return 0.0F;
    }
    const double f = static_cast<double>(status.downloaded) / static_cast<double>(status.total);
    return static_cast<float>(std::min(f, 1.0));
}

// The verification percentage travels in the speed field; limited to 0..255 and cut to a whole
// number, a value that is not a number counting as 0.
unsigned verify_percent(double speed) {
    if (!(speed > 0.0)) {
        return 0;
    }
    if (speed >= 255.0) {
        return 255;
    }
    return static_cast<unsigned>(speed);
}

}  // namespace

void draw_status_line(std::string_view icon, Rgb color, std::string_view text,
                      const DownloaderApp& app) {
    gui::row("status_line", [&] {
        gui::label(icon);
        gui::label(text, TextStyle::Strong, color);
        const std::optional<Duration> time = running_time(app);
        if (!time) {
            return;
        }
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*time).count();
        gui::vertical_separator();
        gui::label(fmt::format("🕐 {}", format_elapsed(static_cast<uint64_t>(secs))),
                   TextStyle::Body, GREY_TEXT);
    });
}

void draw_speed_eta_row(const UiTexts& texts, const downloader::DownloadStatus& status) {
    gui::row("speed_eta_row", [&] {
        gui::label_sized("📶", ROW_ICON_SIZE);
        gui::label(texts.speed_label, TextStyle::Body, GREY_TEXT);
        gui::label(format_speed(status.speed), TextStyle::Strong);
        gui::vertical_separator();
        gui::label_sized("⏱", ROW_ICON_SIZE);
        gui::label(texts.eta_label, TextStyle::Body, GREY_TEXT);
        gui::label(format_eta(status.eta), TextStyle::Strong);
    });
}

void draw_progress_card(const UiTexts& texts, const downloader::DownloadPhase& displayed,
                        DownloaderApp& app) {
    draw_card_header_row("📊", texts.progress_label);
    gui::space(4);
    const StatusDisplay display = status_display(displayed, texts);
    draw_status_line(display.icon, display.color, display.text, app);
    if (!app.download) {
        return;
    }
    const downloader::DownloadStatus status = app.download->status();
    gui::space(4);
    gui::progress_bar(bar_fraction(status), BAR_HEIGHT, true);
    switch (displayed.kind) {
        case PhaseKind::Downloading:
        case PhaseKind::Paused:
        case PhaseKind::Retrying:
            gui::space(4);
            draw_speed_eta_row(texts, status);
            gui::space(2);
            gui::label(
                fmt::format("{} / {}", format_bytes(status.downloaded), format_bytes(status.total)),
                TextStyle::Body, GREY_TEXT);
            break;
        case PhaseKind::Verifying:
            gui::space(2);
            gui::label(fmt::format("{}%", verify_percent(status.speed)), TextStyle::Body,
                       GREY_TEXT);
            break;
        default:
            break;
    }
}

}  // namespace zelvora::app
