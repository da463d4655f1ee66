#pragma once
// The application's side of one download (DownloadHandle) and everything the download task is
// started with (DownloadJob). Pause, resume and cancel only change the shared controls; none of
// them waits for the engine. Dropping a handle cancels nothing.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/zelvora_download.hpp"
#include "downloader/status.hpp"
#include "downloader/target_lock.hpp"
#include "platform/repaint.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

using StatusSender = platform::WatchSender<DownloadStatus>;
using StatusReceiver = platform::WatchReceiver<DownloadStatus>;
using PausedFlag = std::shared_ptr<std::atomic<bool>>;
using ResumeNotify = std::shared_ptr<platform::Notify>;

struct DownloadHandle {
    StatusReceiver status_rx;
    ResumeNotify resume_notify;
    platform::CancellationToken cancel_token;
    PausedFlag paused;

    // Sets the paused flag; wakes nobody. Logs Info "pause requested".
    void pause() const;
    // Clears the flag, then wakes every waiter. Logs Info "resume requested".
    void resume() const;
    // Clears the flag, wakes every waiter, cancels the token. Logs Warn "cancel requested".
    void cancel() const;

    // A copy of the current status, made under the channel's read lock.
    DownloadStatus status() const { return status_rx.current(); }
    bool is_paused() const { return paused->load(std::memory_order_relaxed); }
};

struct DownloadJob {
    api::ZelvoraDownload record;
    std::filesystem::path output_dir;
    StatusSender status_tx;
    PausedFlag paused;
    ResumeNotify resume_notify;
    platform::CancellationToken cancel_token;  // the handle's token itself, not a child
    platform::RepaintHandle repaint;
    DownloadMethod method = DownloadMethod::Http;
    // A restart: the part files are removed once this task holds its target, so that a cancelled
    // task still winding down cannot leave one for it to resume from.
    bool start_anew = false;
    // The task's place among this process's holders of the target, queued when the download was
    // started; none when the record has no usable name.
    std::optional<TargetTurn> turn;
};

}  // namespace zelvora::downloader
