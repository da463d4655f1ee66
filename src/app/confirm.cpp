#include "app/confirm.hpp"

#include <filesystem>

#include "app/actions.hpp"
#include "app/palette.hpp"
#include "app/save_to.hpp"
#include "downloader/files.hpp"
#include "platform/file.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zelvora::app {

namespace {

namespace target = log::target;

enum class FileKind { Part, DownloadInfo, LegacyTmp };

// A name whose metadata cannot be read counts as absent; a symbolic link is there, dangling or not.
bool file_exists(const std::filesystem::path& path) {
    return platform::path_exists(path);
}

// errno of the removal, 0 on success.
int remove_file(const std::filesystem::path& path) {
    auto removed = platform::remove_file(path);
    return removed ? 0 : removed.error().code;
}

enum class Removal { Removed, Failed, Dropped };

struct RemovalResult {
    Removal outcome;
    int error = 0;  // errno of a failed removal
};

RemovalResult removal_result(int error) {
    return error == 0 ? RemovalResult{Removal::Removed, 0} : RemovalResult{Removal::Failed, error};
}

// Runs the removal on the runtime's blocking pool and waits for it. Dropped when the runtime
// dropped the job (it is shutting down).
RemovalResult remove_on_pool(const std::filesystem::path& path) {
    const platform::RuntimeHandle runtime = platform::current_runtime();
    if (!runtime) {
        return removal_result(remove_file(path));
    }
    auto joined = platform::join_blocking([path] { return remove_file(path); }, runtime);
    if (!joined) {
        return {Removal::Dropped, 0};
    }
    return removal_result(*joined);
}

void log_removed(FileKind kind, const std::string& path) {
    switch (kind) {
        case FileKind::Part:
            log::info(target::ACTIONS, "ui: removed part file {}", path);
            break;
        case FileKind::DownloadInfo:
            log::info(target::ACTIONS, "ui: removed download info file {}", path);
            break;
        case FileKind::LegacyTmp:
            log::info(target::ACTIONS, "ui: removed legacy temp file {}", path);
            break;
    }
}

void log_failed(FileKind kind, const std::string& path, const std::string& error) {
    switch (kind) {
        case FileKind::Part:
            log::warn(target::ACTIONS, "ui: failed to remove part file {}: {}", path, error);
            break;
        case FileKind::DownloadInfo:
            log::warn(target::ACTIONS, "ui: failed to remove download info file {}: {}", path,
                      error);
            break;
        case FileKind::LegacyTmp:
            log::warn(target::ACTIONS, "ui: failed to remove legacy temp file {}: {}", path, error);
            break;
    }
}

}  // namespace

void draw_cancel_confirm_window(DownloaderApp& app) {
    gui::space(6);
    gui::label(CONFIRM_CANCEL_QUESTION);
    gui::label(CONFIRM_CANCEL_NOTE, gui::TextStyle::Small, GREY_TEXT);
    gui::space(10);
    draw_cancel_confirm_buttons(app);
    if (gui::escape_pressed()) {
        app.show_cancel_confirm = false;
    }
}

void draw_cancel_confirm_buttons(DownloaderApp& app) {
    gui::row("confirm_cancel_buttons", [&] {
        const bool confirm = gui::button(CONFIRM_CANCEL_YES, CANCEL_RED, WHITE);
        gui::space(8);
        const bool keep = gui::button(CONFIRM_CANCEL_KEEP, GREEN, WHITE);
        if (confirm) {
            confirm_cancel(app);
        } else if (keep) {
            app.show_cancel_confirm = false;
        }
    });
}

void confirm_cancel(DownloaderApp& app) {
    log::warn(target::ACTIONS, "ui: cancel confirmed by user");
    app.show_cancel_confirm = false;
    if (app.download) {
        app.download->cancel();
    }
    app.restart_cooldown_until = platform::Clock::now() + CANCEL_COOLDOWN;
    app.status = downloader::DownloadPhase::cancelled();
    freeze_running_time(app);
    app.download.reset();
    cancel_cleanup(app);
    app.ctx.request_repaint();
}

// The files removed are those of the download that was started last, in the folder it was started
// with: the selection and the save folder may have changed since, and a cancel must not remove
// another download's files.
void cancel_cleanup(DownloaderApp& app) {
    if (!app.last_started) {
        log::debug(target::ACTIONS, "ui: cancel cleanup skipped (no selected download)");
        return;
    }
    if (!app.last_started->file_name) {
        log::debug(target::ACTIONS, "ui: cancel cleanup skipped (no usable file name)");
        return;
    }
    app.runtime.spawn([name = *app.last_started->file_name, folder = app.last_started->folder,
                       repaint = app.ctx.repaint]() mutable {
        cleanup_download_files(std::move(name), std::move(folder), std::move(repaint));
    });
}

void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle repaint) {
    std::vector<std::pair<std::filesystem::path, FileKind>> files;
    for (uint64_t i = 0; i < downloader::MAX_CHUNKS; ++i) {
        files.emplace_back(downloader::part_path(folder, name, i), FileKind::Part);
    }
    files.emplace_back(downloader::download_info_path(folder, name), FileKind::DownloadInfo);
    files.emplace_back(downloader::legacy_tmp_path(folder, name), FileKind::LegacyTmp);

    for (const auto& [path, kind] : files) {
        const std::string shown = path_display_text(path);
        if (!file_exists(path)) {
            if (kind == FileKind::DownloadInfo) {
                log::debug(target::ACTIONS, "ui: no download info file found at {}", shown);
            }
            continue;
        }
        const RemovalResult removal = remove_on_pool(path);
        switch (removal.outcome) {
            case Removal::Dropped:
                return;
            case Removal::Removed:
                log_removed(kind, shown);
                break;
            case Removal::Failed:
                log_failed(kind, shown, platform::IoError::from_errno(removal.error).text);
                break;
        }
    }
    repaint.request_repaint();
}

}  // namespace zelvora::app
