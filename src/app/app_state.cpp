#include "app/app_state.hpp"

namespace zelvora::app {

using downloader::DownloadPhase;
using downloader::PhaseKind;

DownloadPhase displayed_phase(const DownloaderApp& app) {
    if (!app.download) {
        return app.status;
    }
    // Copy only the phase: the read lock is released before anything is drawn.
    DownloadPhase phase =
        app.download->status_rx.read([](const downloader::DownloadStatus& s) { return s.phase; });
    if (app.download->is_paused() &&
        (phase.kind == PhaseKind::Downloading || phase.kind == PhaseKind::Retrying)) {
        return DownloadPhase::paused();
    }
    return phase;
}

bool download_active(const DownloadPhase& displayed) {
    switch (displayed.kind) {
        case PhaseKind::Downloading:
        case PhaseKind::Paused:
        case PhaseKind::Retrying:
        case PhaseKind::Verifying:
        case PhaseKind::Assembling:
            return true;
        case PhaseKind::Idle:
        case PhaseKind::Done:
        case PhaseKind::Failed:
        case PhaseKind::Cancelled:
            return false;
    }
    return false;
}

void freeze_running_time(DownloaderApp& app) {
    if (!app.started_at) {
        return;
    }
    const Instant start = *app.started_at;
    app.started_at.reset();
    const Instant now = platform::Clock::now();
    app.elapsed = now > start ? now - start : Duration::zero();
}

}  // namespace zelvora::app
