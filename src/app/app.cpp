#include "app/app.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "app/actions.hpp"
#include "app/confirm.hpp"
#include "app/detail/progress_card.hpp"
#include "app/error_window.hpp"
#include "app/palette.hpp"
#include "app/panels.hpp"
#include "app/save_to.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/log.hpp"

namespace zelvora::app {

namespace {

using downloader::PhaseKind;

constexpr std::chrono::milliseconds TIMED_REPAINT{100};
constexpr std::string_view CATALOGUE_ENDED_WITHOUT_RESULT =
    "Catalogue request failed: it ended without a result";

constexpr float CARD_RADIUS = 8;
constexpr gui::Margins WIDE_MARGINS{10, 10, 8, 8};
constexpr gui::Margins FILE_INFO_MARGINS{8, 8, 6, 6};

void poll_folder(DownloaderApp& app) {
    if (!app.folder_rx) {
        return;
    }
    auto received = app.folder_rx->try_recv();
    if (received) {
        app.save_dir = std::move(*received);
        app.folder_rx.reset();
    } else if (received.error() == platform::TryRecvError::Closed) {
        app.folder_rx.reset();
    }
}

void poll_catalogue(DownloaderApp& app) {
    if (!app.catalogue_rx) {
        return;
    }
    auto received = app.catalogue_rx->try_recv();
    if (!received) {
        // A task that ended without its message failed somewhere: show that rather than loading
        // for ever.
        if (received.error() == platform::TryRecvError::Closed) {
            app.catalogue_rx.reset();
            if (app.catalogue.kind == CatalogueState::Kind::Loading) {
                app.catalogue = CatalogueState{CatalogueState::Kind::Failed,
                                               std::string(CATALOGUE_ENDED_WITHOUT_RESULT)};
            }
        }
        return;
    }
    if (received->ok()) {
        app.products = std::move(*received->outcome);
        app.catalogue = CatalogueState{CatalogueState::Kind::Loaded, {}};
    } else {
        app.catalogue = CatalogueState{CatalogueState::Kind::Failed, received->outcome.error()};
    }
}

// The path of the finished file, named after the download's own folder and file name as they
// were at its start: the selection or the folder may have changed while it ran.
void set_saved_path(DownloaderApp& app) {
    if (!app.last_started || !app.last_started->file_name) {
        return;
    }
    app.saved_path = path_display_text(app.last_started->folder / *app.last_started->file_name);
}

void poll_cleanup_refusals(DownloaderApp& app) {
    if (!app.cleanup_refusals) {
        return;
    }
    while (auto refusal = app.cleanup_refusals->rx.try_recv()) {
        app.error = std::move(*refusal);
    }
}

void poll_download(DownloaderApp& app) {
    if (!app.download) {
        return;
    }
    downloader::DownloadStatus status = app.download->status();
    app.status = status.phase;
    switch (status.phase.kind) {
        case PhaseKind::Done:
            log::info(log::target::APP, "ui: observed terminal status Done");
            freeze_running_time(app);
            set_saved_path(app);
            app.download.reset();
            break;
        case PhaseKind::Failed:
            log::warn(log::target::APP, "ui: observed terminal status Failed");
            freeze_running_time(app);
            app.error = std::move(status.message);
            app.download.reset();
            break;
        case PhaseKind::Cancelled:
            log::info(log::target::APP, "ui: observed terminal status Cancelled");
            cancel_cleanup(app);
            freeze_running_time(app);
            app.download.reset();
            break;
        default:
            break;
    }
}

void draw_error_window_frame(DownloaderApp& app, const UiTexts& texts) {
    if (!app.error) {
        return;
    }
    const std::string text = *app.error;
    if (gui::floating_window_begin("error_window", texts.error_title)) {
        draw_error_window(text, texts, app.error);
    }
    gui::floating_window_end();
}

void draw_confirm_window_frame(DownloaderApp& app) {
    if (!app.show_cancel_confirm) {
        return;
    }
    if (gui::floating_window_begin("cancel_confirm_window", CONFIRM_CANCEL_TITLE)) {
        draw_cancel_confirm_window(app);
    }
    gui::floating_window_end();
}

void draw_catalogue_failed(const UiTexts& texts, const std::string& failure) {
    gui::space(20);
    gui::label(texts.catalogue_failed_message, gui::TextStyle::Body, ERROR_RED);
    gui::label(failure);
}

void draw_loaded(DownloaderApp& app, const UiTexts& texts) {
    gui::space(8);
    gui::card(CARD_FILL, CARD_RADIUS, WIDE_MARGINS,
              [&] { draw_product_card(app, texts.select_product, texts.choose_product); });

    gui::horizontal_separator();
    gui::space(8);
    gui::card(CARD_FILL, CARD_RADIUS, FILE_INFO_MARGINS, [&] { draw_file_info_card(texts, app); });

    gui::space(8);
    gui::horizontal_separator();
    gui::space(8);
    const bool active = download_active(displayed_phase(app));
    gui::card(CARD_FILL, CARD_RADIUS, WIDE_MARGINS,
              [&] { draw_controls_card(texts, app, active); });

    gui::horizontal_separator();
    gui::space(8);
    const downloader::DownloadPhase displayed = displayed_phase(app);
    gui::card(CARD_FILL, CARD_RADIUS, WIDE_MARGINS,
              [&] { draw_progress_card(texts, displayed, app); });

    if (app.saved_path) {
        gui::space(8);
        const std::string saved = *app.saved_path;
        gui::row("saved_to_row", [&] { draw_saved_to_row(texts, saved); });
    }
}

}  // namespace

void poll_background(DownloaderApp& app) {
    poll_folder(app);
    poll_catalogue(app);
    poll_download(app);
    poll_cleanup_refusals(app);
}

void request_timed_repaint(DownloaderApp& app) {
    if (app.catalogue.kind == CatalogueState::Kind::Loading || app.download ||
        app.show_cancel_confirm) {
        app.ctx.request_repaint_after(TIMED_REPAINT);
    }
}

void update(DownloaderApp& app) {
    poll_background(app);
    request_timed_repaint(app);
    const UiTexts& texts = ui_texts(app.language);
    draw_error_window_frame(app, texts);
    draw_confirm_window_frame(app);
    gui::central_panel_begin();
    draw_central_panel(app, texts);
    gui::central_panel_end();
}

void draw_central_panel(DownloaderApp& app, const UiTexts& texts) {
    gui::card(HEADER_FILL, CARD_RADIUS, WIDE_MARGINS,
              [&] { draw_header_card(texts, app.language); });
    gui::horizontal_separator();
    switch (app.catalogue.kind) {
        case CatalogueState::Kind::Loading:
            gui::space(40);
            gui::centered_begin();
            draw_loading_view(texts);
            gui::centered_end();
            break;
        case CatalogueState::Kind::Failed:
            draw_catalogue_failed(texts, app.catalogue.error);
            break;
        case CatalogueState::Kind::Loaded:
            draw_loaded(app, texts);
            break;
    }
}

}  // namespace zelvora::app
