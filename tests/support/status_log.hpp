#pragma once
// A status channel whose every publication is recorded with the value it published.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "downloader/status.hpp"
#include "platform/channels.hpp"
#include "platform/repaint.hpp"

namespace zelvora::test {

using downloader::DownloadStatus;
using downloader::StatusReceiver;
using downloader::StatusSender;

// Records every publication: the repaint request that follows each send sees the value just sent
// (each test has a single publisher).
class StatusLog final : public platform::Repainter {
  public:
    struct Entry {
        DownloadStatus status;
    };

    explicit StatusLog(const StatusReceiver* rx) : rx_(rx) {}

    void request_repaint() override {
        const StatusReceiver* rx = rx_.load();
        Entry entry{rx != nullptr ? rx->current() : DownloadStatus{}};
        std::function<void(const DownloadStatus&)> hook;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
            hook = on_repaint;
        }
        if (hook) {
            hook(entry.status);
        }
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    // For a test that drops the receiver: later entries hold a default status.
    void forget_receiver() { rx_.store(nullptr); }

    std::function<void(const DownloadStatus&)> on_repaint;

  private:
    std::atomic<const StatusReceiver*> rx_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct StatusChannel {
    StatusChannel() : channel(platform::watch_channel(DownloadStatus::initial())) {
        log = std::make_shared<StatusLog>(&channel.second);
        repaint = platform::RepaintHandle(log);
    }
    StatusSender& tx() { return channel.first; }
    StatusReceiver& rx() { return channel.second; }

    std::pair<StatusSender, StatusReceiver> channel;
    std::shared_ptr<StatusLog> log;
    platform::RepaintHandle repaint;
};

}  // namespace zelvora::test
