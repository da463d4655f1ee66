#include "app/confirm.hpp"

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/actions.hpp"
#include "app/palette.hpp"
#include "app/save_to.hpp"
#include "downloader/files.hpp"
#include "downloader/part_files.hpp"
#include "downloader/target_lock.hpp"
#include "platform/file.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zelvora::app {

namespace {

namespace target = log::target;

enum class FileKind { Part, DownloadInfo, LegacyTmp };

// More refusals than the window has read are dropped: it shows one text at a time.
constexpr size_t CLEANUP_REFUSALS_KEPT = 4;

// A name whose metadata cannot be read counts as absent; a symbolic link is there, dangling or not.
bool file_exists(const std::filesystem::path& path) {
    return platform::path_exists(path);
}

// Runs `job` on the runtime's blocking pool and waits for it. None when the runtime dropped the
// job (it is shutting down).
template <class Job>
std::optional<std::invoke_result_t<Job>> on_pool(Job job) {
    const platform::RuntimeHandle runtime = platform::current_runtime();
    if (!runtime) {
        return job();
    }
    auto joined = platform::join_blocking(std::move(job), runtime);
    if (!joined) {
        return std::nullopt;
    }
    return std::move(*joined);
}

// The files stay as they are. Another program's download holding them is the user's to know;
// anything else that keeps the lock from being taken is only logged, like a failed removal.
void refuse_cleanup(const downloader::DownloadError& error,
                    std::optional<platform::Sender<std::string>>& refusals,
                    const platform::RepaintHandle& repaint) {
    const std::string text = error.message();
    log::warn(target::ACTIONS, "ui: cancel cleanup skipped: {}", text);
    if (downloader::held_elsewhere(error) && refusals) {
        (void)refusals->try_send(text);
        repaint.request_repaint();
    }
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
    if (!app.cleanup_refusals) {
        auto [tx, rx] = platform::bounded_channel<std::string>(CLEANUP_REFUSALS_KEPT);
        app.cleanup_refusals.emplace(std::move(tx), std::move(rx));
    }
    // Queued here, so that the clean-up comes after the cancelled download and before any
    // download started after it.
    CleanupTurn turn{downloader::TargetTurn(app.last_started->folder, *app.last_started->file_name),
                     app.cleanup_refusals->tx};
    app.runtime.spawn([name = *app.last_started->file_name, folder = app.last_started->folder,
                       repaint = app.ctx.repaint, turn = std::move(turn)]() mutable {
        cleanup_download_files(std::move(name), std::move(folder), std::move(repaint),
                               std::move(turn));
    });
}

void cleanup_download_files(std::string name, std::filesystem::path folder,
                            platform::RepaintHandle repaint, CleanupTurn turn) {
    downloader::TargetTurn queued =
        turn.turn ? std::move(*turn.turn) : downloader::TargetTurn(folder, name);
    turn.turn.reset();
    // Nothing cancels a clean-up but the end of the program, which ends this wait too.
    auto held = downloader::hold_target(std::move(queued), platform::CancellationToken{});
    if (!held) {
        refuse_cleanup(held.error(), turn.refusals, repaint);
        return;
    }

    const auto parts =
        on_pool([folder, name] { return downloader::remove_part_files(folder, name); });
    if (!parts) {
        return;
    }
    for (const downloader::PartRemoval& part : *parts) {
        const std::string shown = path_display_text(part.path);
        switch (part.outcome) {
            case downloader::PartRemoval::Outcome::Absent:
                break;
            case downloader::PartRemoval::Outcome::Removed:
                log_removed(FileKind::Part, shown);
                break;
            case downloader::PartRemoval::Outcome::Failed:
                log_failed(FileKind::Part, shown, part.error.text);
                break;
        }
    }

    const std::pair<std::filesystem::path, FileKind> files[] = {
        {downloader::download_info_path(folder, name), FileKind::DownloadInfo},
        {downloader::legacy_tmp_path(folder, name), FileKind::LegacyTmp},
    };
    for (const auto& [path, kind] : files) {
        const std::string shown = path_display_text(path);
        if (!file_exists(path)) {
            if (kind == FileKind::DownloadInfo) {
                log::debug(target::ACTIONS, "ui: no download info file found at {}", shown);
            }
            continue;
        }
        const auto removed = on_pool([path] { return platform::remove_file(path); });
        if (!removed) {
            return;
        }
        if (*removed) {
            log_removed(kind, shown);
        } else {
            log_failed(kind, shown, removed->error().text);
        }
    }
    repaint.request_repaint();
}

}  // namespace zelvora::app
