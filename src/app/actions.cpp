#include "app/actions.hpp"
#include "app/palette.hpp"
#include "downloader/downloader.hpp"
#include "downloader/files.hpp"
#include "downloader/mirror_uri.hpp"
#include "platform/gui/widgets.hpp"

namespace zelvora::app {

namespace {

using downloader::PhaseKind;

}  // namespace

bool cooldown_over(const std::optional<Instant>& until, Instant now) {
    return !until || now >= *until;
}

void draw_control_buttons(DownloaderApp& app, const UiTexts& texts) {
    draw_control_buttons(app, texts, platform::Clock::now());
}

void draw_control_buttons(DownloaderApp& app, const UiTexts& texts, Instant now) {
    const PhaseKind phase = displayed_phase(app).kind;
    gui::row("control_row", [&] {
        switch (phase) {
            case PhaseKind::Idle:
                if (gui::button(texts.download_button, GREEN, WHITE,
                                app.selected_product.has_value())) {
                    start_download(app, texts);
                }
                break;
            case PhaseKind::Downloading:
            case PhaseKind::Retrying:
                if (gui::button(texts.pause_button, YELLOW, BLACK) && app.download) {
                    app.download->pause();
                }
                if (gui::button(texts.cancel_button, CANCEL_RED, WHITE)) {
                    app.show_cancel_confirm = true;
                }
                break;
            case PhaseKind::Paused:
                if (gui::button(texts.resume_button, GREEN, WHITE) && app.download) {
                    app.download->resume();
                }
                if (gui::button(texts.cancel_button, CANCEL_RED, WHITE)) {
                    app.show_cancel_confirm = true;
                }
                break;
            case PhaseKind::Verifying:
            case PhaseKind::Assembling:
                gui::button(texts.status_verifying, std::nullopt, std::nullopt, false);
                break;
            case PhaseKind::Done:
            case PhaseKind::Failed:
            case PhaseKind::Cancelled: {
                // One decision for both buttons, so that they never disagree within a frame.
                const bool enabled = app.selected_product.has_value() &&
                                     cooldown_over(app.restart_cooldown_until, now);
                const bool download = gui::button(texts.download_button, GREEN, WHITE, enabled);
                const bool restart = gui::button(texts.restart_button, ORANGE, WHITE, enabled);
                if (download) {
                    start_download(app, texts);
                } else if (restart) {
                    restart_download(app, texts);
                }
                break;
            }
        }
    });
}

void start_download(DownloaderApp& app, const UiTexts& texts) {
    start_download(app, texts, false);
}

void start_download(DownloaderApp& app, const UiTexts& texts, bool start_anew) {
    // Before anything else, so that a refusal too leaves no second job beside a running one.
    if (app.download) {
        app.download->cancel();
        app.download.reset();
    }
    if (!app.selected_product) {
        app.error = std::string(texts.select_product_first_message);
        return;
    }
    const api::ZelvoraDownload* record = api::find_by_sku(app.products, *app.selected_product);
    if (record == nullptr) {
        app.error = std::string(texts.catalogue_failed_message);
        return;
    }
    api::ZelvoraDownload copy = api::clone_zelvora_download(*record);
    if (downloader::choose_mirror_uri(copy) == nullptr) {
        app.error = std::string(NO_CDN_URI_MESSAGE);
        return;
    }
    // Refused here rather than in the attempt: such a download must send no request and touch no
    // file, and the user learns why at once.
    std::optional<std::string> name = downloader::usable_file_name(copy.filename);
    if (!name) {
        app.error = std::string(NO_USABLE_FILE_NAME_MESSAGE);
        return;
    }
    app.started_at = platform::Clock::now();
    app.elapsed.reset();
    app.saved_path.reset();
    app.restart_cooldown_until.reset();
    app.status = downloader::DownloadPhase::idle();
    app.last_started = StartedDownload{std::move(name), app.save_dir};
    app.download = downloader::spawn_download(app.runtime, std::move(copy), app.save_dir,
                                              app.method, app.ctx.repaint, start_anew);
}

void restart_download(DownloaderApp& app, const UiTexts& texts) {
    if (app.download) {
        app.download->cancel();
    }
    app.download.reset();
    // The part files are removed by the new download once it holds the target, not here: the
    // cancelled download may still write them, and another program's download may be running on
    // them. A refused start removes nothing.
    start_download(app, texts, true);
}

}  // namespace zelvora::app
