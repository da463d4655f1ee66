#include "downloader/handle.hpp"

#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;

void DownloadHandle::pause() const {
    log::info(target::DOWNLOADER, "pause requested");
    paused->store(true, std::memory_order_relaxed);
}

void DownloadHandle::resume() const {
    log::info(target::DOWNLOADER, "resume requested");
    // Cleared before the wake-up, so that a woken chunk task never sees the flag still set.
    paused->store(false, std::memory_order_relaxed);
    resume_notify->notify_waiters();
}

void DownloadHandle::cancel() const {
    log::warn(target::DOWNLOADER, "cancel requested");
    paused->store(false, std::memory_order_relaxed);
    resume_notify->notify_waiters();
    cancel_token.cancel();
}

}  // namespace zelvora::downloader
