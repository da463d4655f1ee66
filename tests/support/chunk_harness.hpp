#pragma once
// One chunk task at a time against the test mirror: its own runtime, controls, progress channel
// and part file in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/chunk_worker.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"

namespace zelvora::test {

class ChunkRun {
  public:
    using Result = std::expected<void, downloader::DownloadError>;
    using Handle = platform::JoinHandle<Result>;

    explicit ChunkRun(platform::RuntimeOptions options = {}) {
        circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
        configure_client_for_tests(std::chrono::seconds(60));
        auto rt = platform::Runtime::build(std::move(options));
        EXPECT_TRUE(rt.has_value());
        runtime_ = std::move(*rt);
    }
    ~ChunkRun() { runtime_.reset(); }  // ends any task a failed test left waiting
    ChunkRun(const ChunkRun&) = delete;
    ChunkRun& operator=(const ChunkRun&) = delete;

    // Starts chunk 0 for the inclusive range of `uri` into part(); the range ends at the file's
    // last byte, so that the file's size is `end` + 1.
    Handle start(std::string uri, uint64_t start, uint64_t end,
                 size_t capacity = downloader::PROGRESS_CHANNEL_CAPACITY) {
        auto [tx, rx] = platform::bounded_channel<downloader::ChunkReport>(capacity);
        rx_.emplace(std::move(rx));
        downloader::ChunkWorkerArgs args{
            .index = 0,
            .uri = std::move(uri),
            .start = start,
            .end = end,
            .total = end + 1,
            .part_path = part(),
            .progress = std::move(tx),
            .paused = paused,
            .resume_notify = notify,
            .cancel_token = token,
        };
        return runtime_->handle().spawn([args = std::move(args)]() mutable {
            return downloader::run_chunk_worker(std::move(args));
        });
    }

    static Result join(Handle& handle) {
        if (!wait_until([&] { return handle.is_finished(); })) {
            ADD_FAILURE() << "the chunk task did not end";
            handle.abort();
            return std::unexpected(downloader::DownloadError::other("timed out"));
        }
        auto joined = handle.join();
        if (!joined) {
            ADD_FAILURE() << "the chunk task ended without a result: "
                          << joined.error().description;
            return std::unexpected(downloader::DownloadError::other(joined.error().description));
        }
        return *joined;
    }

    // Every report that is waiting now, in order.
    std::vector<downloader::ChunkReport> take_reports() {
        std::vector<downloader::ChunkReport> out;
        while (auto r = rx_->try_recv()) {
            out.push_back(*r);
        }
        return out;
    }

    std::filesystem::path part() const { return dir_ / "file.bin.part0"; }
    platform::RuntimeHandle runtime() const { return runtime_->handle(); }

    downloader::PausedFlag paused = std::make_shared<std::atomic<bool>>(false);
    downloader::ResumeNotify notify = std::make_shared<platform::Notify>();
    platform::CancellationToken token;

  private:
    TempDir dir_{"chunk"};
    std::unique_ptr<platform::Runtime> runtime_;
    std::optional<platform::Receiver<downloader::ChunkReport>> rx_;
};

}  // namespace zelvora::test
