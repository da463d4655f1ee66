#pragma once
// The one state object of the window.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/catalogue.hpp"
#include "api/product.hpp"
#include "api/zelvora_download.hpp"
#include "app/texts.hpp"
#include "downloader/handle.hpp"
#include "downloader/status.hpp"
#include "platform/repaint.hpp"
#include "platform/runtime.hpp"

namespace zelvora::app {

using Instant = platform::Clock::time_point;
using Duration = platform::Clock::duration;

// The GUI context as the application uses it: immediate repaints from any thread, and a repaint
// after a delay requested from the frame.
struct AppContext {
    platform::RepaintHandle repaint;
    std::function<void(std::chrono::milliseconds)> repaint_after;

    void request_repaint() const { repaint.request_repaint(); }
    void request_repaint_after(std::chrono::milliseconds d) const {
        if (repaint_after) {
            repaint_after(d);
        }
    }
};

struct CatalogueState {
    enum class Kind { Loading, Loaded, Failed };
    Kind kind = Kind::Loading;
    std::string error;  // the failure text while Failed
};

// Name and folder of the download that was started last, remembered at its start: the saved
// path and the clean-up after a cancel use them, not the selection of a later moment.
struct StartedDownload {
    std::optional<std::string> file_name;  // none when the record's filename yields no usable name
    std::filesystem::path folder;
};

struct DownloaderApp {
    platform::RuntimeHandle runtime;
    std::vector<api::ZelvoraDownload> products;
    std::optional<api::Product> selected_product;
    std::filesystem::path save_dir;
    std::optional<std::string> error;
    std::optional<std::string> saved_path;
    CatalogueState catalogue;
    downloader::DownloadPhase status = downloader::DownloadPhase::idle();
    std::optional<Instant> started_at;
    std::optional<Duration> elapsed;
    std::optional<Instant> restart_cooldown_until;
    std::optional<platform::Receiver<api::CatalogueResult>> catalogue_rx;
    AppContext ctx;
    std::optional<downloader::DownloadHandle> download;
    std::optional<platform::Receiver<std::filesystem::path>> folder_rx;
    Language language = Language::En;
    downloader::DownloadMethod method = downloader::DownloadMethod::Http;
    bool show_cancel_confirm = false;

    std::optional<StartedDownload> last_started;
    // Clean-ups that another program's download kept from the files send their refusal here,
    // for the Error window. Made by the first clean-up; the window keeps a sender of its own.
    struct CleanupRefusals {
        platform::Sender<std::string> tx;
        platform::Receiver<std::string> rx;
    };
    std::optional<CleanupRefusals> cleanup_refusals;
};

// The phase the GUI shows: the held handle's phase (Downloading/Retrying shown as Paused while
// the paused flag is set), else `status`.
downloader::DownloadPhase displayed_phase(const DownloaderApp& app);
bool download_active(const downloader::DownloadPhase& displayed);

// Moves a running time into `elapsed` (zero when the clock reads earlier than the start).
void freeze_running_time(DownloaderApp& app);

}  // namespace zelvora::app
