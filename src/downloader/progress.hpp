#pragma once
// Publishing statuses, and the aggregation of chunk progress into Downloading statuses together
// with the join of the chunk tasks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "downloader/chunk_worker.hpp"
#include "downloader/error.hpp"
#include "downloader/handle.hpp"

namespace zelvora::downloader {

// Sends the status (a refusal because nobody listens is ignored), then asks for a repaint.
void publish_status(StatusSender& tx, const platform::RepaintHandle& repaint,
                    DownloadStatus status);

// A status derived from the current one: copy under shared access, release, change, publish.
void publish_derived(StatusSender& tx, const platform::RepaintHandle& repaint,
                     const std::function<void(DownloadStatus&)>& change);

using ChunkJoinHandle = platform::JoinHandle<std::expected<void, DownloadError>>;

// The aggregation's source of time, so that tests can set it; empty means the monotonic clock.
using ProgressClock = std::function<platform::Clock::time_point()>;

struct AggregateInputs {
    platform::Receiver<ChunkReport>* progress_rx = nullptr;
    std::vector<ChunkJoinHandle>* join_handles = nullptr;
    std::vector<uint64_t> resume_sizes;
    std::vector<uint64_t> chunk_lengths;
    uint64_t total = 0;
    platform::CancellationToken child_token;
    platform::CancellationToken cancel_token;
    StatusSender* status_tx = nullptr;
    platform::RepaintHandle repaint;
    ProgressClock clock;
};

// Turns reports into Downloading statuses (at most one per PROGRESS_INTERVAL, only when a report
// arrives, and at once for a report that takes bytes back) until the channel closes or the
// download's token fires; returns `cancel_observed`.
bool aggregate_loop(AggregateInputs& in);

// Waits for every chunk task in index order; the first failure in index order, or Cancelled
// after an observed cancellation.
[[nodiscard]] std::expected<void, DownloadError> join_chunk_workers(
    std::vector<ChunkJoinHandle>& handles, bool cancel_observed);

}  // namespace zelvora::downloader
