#pragma once
// Helpers for the engine's tests and benchmarks: a repaint target that records every published
// status and a download record pointing at the test mirror.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/shared_client.hpp"
#include "api/zelvora_download.hpp"
#include "downloader/handle.hpp"
#include "downloader/status.hpp"
#include "platform/repaint.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zelvora::test {

// Every publication is a send followed by a repaint request on the publishing thread, so reading
// the channel inside the request sees each published status once, in order.
class StatusRecorder final : public platform::Repainter {
  public:
    // The receiver may be attached after the download started: early requests wait for it.
    void attach(const downloader::StatusReceiver* rx) {
        {
            std::lock_guard lock(mutex_);
            rx_ = rx;
        }
        attached_.notify_all();
    }

    void request_repaint() override {
        std::unique_lock lock(mutex_);
        attached_.wait_for(lock, std::chrono::seconds(30), [&] { return rx_ != nullptr; });
        if (rx_ == nullptr) {
            return;
        }
        const uint64_t version = rx_->version();
        if (version == last_version_) {
            return;  // a send that nobody took
        }
        last_version_ = version;
        statuses_.push_back(rx_->current());
    }

    std::vector<downloader::DownloadStatus> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable attached_;
    const downloader::StatusReceiver* rx_ = nullptr;
    uint64_t last_version_ = 0;
    std::vector<downloader::DownloadStatus> statuses_;
};

inline api::ZelvoraDownload mirror_record(std::string uri, std::string filename, int64_t size = 0) {
    api::ZelvoraDownload record;
    record.application_code = "ZV9QT";
    record.filename = std::move(filename);
    record.product_grpoup = "Tovrin";
    record.description = "test download";
    record.size = size;
    record.version = "1.0";
    record.uri_azure_us1 = std::move(uri);
    return record;
}

// Production settings of the shared client, without proxies (the mirror is on 127.0.0.1) and
// with the given read time-out. Effective only before the client's first use in the process.
inline void configure_client_for_tests(std::chrono::milliseconds read_timeout) {
    platform::http::ClientConfig config = api::production_client_config();
    config.proxies = {};
    config.read_timeout = read_timeout;
    (void)api::configure_shared_client_for_testing(std::move(config));
}

}  // namespace zelvora::test
