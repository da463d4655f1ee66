#include "downloader/progress.hpp"

#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;
using platform::Clock;

void publish_status(StatusSender& tx, const platform::RepaintHandle& repaint,
                    DownloadStatus status) {
    // A refused send only means that the GUI has dropped its handle; the work goes on.
    (void)tx.send(std::move(status));
    repaint.request_repaint();
}

void publish_derived(StatusSender& tx, const platform::RepaintHandle& repaint,
                     const std::function<void(DownloadStatus&)>& change) {
    // The copy is made and the shared access released before the send, which needs exclusive
    // access to the same value.
    DownloadStatus status = tx.current();
    change(status);
    publish_status(tx, repaint, std::move(status));
}

namespace {

struct Aggregation {
    std::vector<uint64_t> per_chunk;
    uint64_t downloaded = 0;
    // Since loop_start: the bytes on disk when the attempt began did not arrive in this time.
    uint64_t received = 0;
    Clock::time_point loop_start;
    Clock::time_point last_publish;
};

Clock::time_point now_of(const AggregateInputs& in) {
    return in.clock ? in.clock() : Clock::now();
}

void publish_progress(AggregateInputs& in, Aggregation& agg) {
    const Clock::time_point now = now_of(in);
    const double elapsed = std::chrono::duration<double>(now - agg.loop_start).count();
    const double speed = elapsed > 0.0 ? static_cast<double>(agg.received) / elapsed : 0.0;
    const uint64_t remaining = agg.downloaded > in.total ? 0 : in.total - agg.downloaded;
    const double eta = speed > 0.0 ? static_cast<double>(remaining) / speed
                                   : std::numeric_limits<double>::infinity();

    DownloadStatus status;
    status.phase = DownloadPhase::downloading();
    status.chunks.reserve(agg.per_chunk.size());
    for (size_t i = 0; i < agg.per_chunk.size(); ++i) {
        const uint64_t size = i < in.chunk_lengths.size() ? in.chunk_lengths[i] : 0;
        status.chunks.push_back(ChunkProgress::make(i, agg.per_chunk[i], size));
    }
    status.downloaded = agg.downloaded;
    status.total = in.total;
    status.speed = speed;
    status.eta = eta;
    publish_status(*in.status_tx, in.repaint, std::move(status));
    agg.last_publish = now_of(in);
}

uint64_t less(uint64_t value, uint64_t taken) {
    return value > taken ? value - taken : 0;
}

void count_report(AggregateInputs& in, Aggregation& agg, const ChunkReport& report) {
    if (report.index < agg.per_chunk.size()) {
        agg.per_chunk[report.index] =
            less(agg.per_chunk[report.index] + report.received, report.withdrawn);
    }
    agg.downloaded = less(agg.downloaded + report.received, report.withdrawn);
    agg.received = less(agg.received + report.received, report.withdrawn);
    const Clock::time_point now = now_of(in);
    const auto since =
        now > agg.last_publish
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - agg.last_publish)
            : std::chrono::milliseconds(0);
    // Bytes taken back are published at once: the retry loop judges progress by the last
    // published count, and the attempt ends right after such a report.
    if (since >= PROGRESS_INTERVAL || report.withdrawn > 0) {
        publish_progress(in, agg);
    }
}

void on_cancellation(AggregateInputs& in, const Aggregation& agg) {
    log::warn(target::DOWNLOADER,
              "aggregate loop observed cancellation; transitioning to Cancelled");
    DownloadStatus status;
    status.phase = DownloadPhase::cancelled();
    status.downloaded = agg.downloaded;
    status.total = in.total;
    status.speed = 0.0;
    status.eta = 0.0;
    publish_status(*in.status_tx, in.repaint, std::move(status));
    in.child_token.cancel();
    log::warn(target::DOWNLOADER, "aborting remaining chunk workers after cancellation request");
    if (in.join_handles != nullptr) {
        for (auto& handle : *in.join_handles) {
            handle.abort();
        }
    }
}

}  // namespace

bool aggregate_loop(AggregateInputs& in) {
    Aggregation agg;
    agg.per_chunk = in.resume_sizes;
    agg.downloaded = std::accumulate(in.resume_sizes.begin(), in.resume_sizes.end(), uint64_t{0});
    agg.loop_start = now_of(in);
    agg.last_publish = agg.loop_start;

    platform::Receiver<ChunkReport>& rx = *in.progress_rx;
    platform::CancelledEvent cancelled(in.cancel_token);
    platform::RecvEvent<ChunkReport> report_ready(rx);
    for (;;) {
        // The token is looked at first, so a cancellation wins over reports already waiting.
        if (platform::wait_first({&cancelled, &report_ready}) == 0) {
            on_cancellation(in, agg);
            return true;
        }
        // Take every waiting report without going back to sleep, still looking at the token
        // before each one.
        for (;;) {
            if (in.cancel_token.is_cancelled()) {
                on_cancellation(in, agg);
                return true;
            }
            auto report = rx.try_recv();
            if (!report) {
                if (report.error() == platform::TryRecvError::Closed) {
                    return false;
                }
                break;
            }
            count_report(in, agg, *report);
        }
    }
}

std::expected<void, DownloadError> join_chunk_workers(std::vector<ChunkJoinHandle>& handles,
                                                      bool cancel_observed) {
    std::optional<DownloadError> first_error;
    for (size_t i = 0; i < handles.size(); ++i) {
        auto joined = handles[i].join();
        if (!joined) {
            const platform::JoinError& failure = joined.error();
            log::warn(target::DOWNLOADER, "chunk worker {} join failed: {}", i,
                      failure.description);
            if (!first_error) {
                if (cancel_observed && failure.is_cancelled()) {
                    first_error = DownloadError::cancelled();
                } else {
                    first_error = DownloadError::other(
                        fmt::format("chunk worker panicked: {}", failure.description));
                }
            }
            continue;
        }
        const std::expected<void, DownloadError>& result = *joined;
        if (result) {
            log::debug(target::DOWNLOADER, "chunk worker {} joined: ok", i);
        } else if (result.error().kind() == ErrorKind::Cancelled) {
            log::debug(target::DOWNLOADER, "chunk worker {} joined: cancelled", i);
            if (!first_error) {
                first_error = DownloadError::cancelled();
            }
        } else {
            log::warn(target::DOWNLOADER, "chunk worker {} joined: error {}", i,
                      result.error().message());
            if (!first_error) {
                first_error = cancel_observed ? DownloadError::cancelled() : result.error();
            }
        }
    }
    if (cancel_observed) {
        return std::unexpected(DownloadError::cancelled());
    }
    if (first_error) {
        return std::unexpected(std::move(*first_error));
    }
    return {};
}

}  // namespace zelvora::downloader
