// Publishing statuses; the aggregation of chunk reports into statuses, on a timeline of report
// times (the loop reads the test's clock, so which report publishes, and the speed and time left it
// shows, are exact); and the join of chunk tasks (fake tasks on a real runtime).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "downloader/progress.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/make_runtime.hpp"
#include "support/status_log.hpp"
#include "support/wait_until.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace zelvora::test;
using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A report at a time since the loop began, or the download's cancellation.
struct Event {
    std::chrono::microseconds at{0};
    ChunkReport report;
    bool cancel = false;
};

Event report(std::chrono::microseconds at, uint64_t index, uint64_t received,
             uint64_t withdrawn = 0) {
    return Event{at, ChunkReport{index, received, withdrawn}, false};
}

Event cancellation() {
    return Event{0us, ChunkReport{}, true};
}

// Every report waits in the channel before the loop begins. The clock shows the time of the
// latest report the loop has taken (the loop's start before the first), and a cancellation fires
// once the loop has read the time after taking every report before it.
class Timeline {
  public:
    Timeline(std::vector<Event> events, platform::Receiver<ChunkReport>& rx)
        : events_(std::move(events)), rx_(rx) {}

    void fill(platform::Sender<ChunkReport>& tx) {
        for (const Event& e : events_) {
            if (!e.cancel) {
                ASSERT_TRUE(tx.try_send(e.report).has_value());
                times_.push_back(e.at);
            }
        }
    }

    size_t taken() {
        auto& state = rx_.state();
        std::lock_guard lock(state.mutex);
        return times_.size() - state.queue.size();
    }

    Clock::time_point now() {
        const size_t k = taken();
        size_t before = 0;
        for (const Event& e : events_) {
            if (e.cancel && before == k) {
                token.cancel();
            }
            before += e.cancel ? 0 : 1;
        }
        return START + (k == 0 ? 0us : times_[k - 1]);
    }

    // Reports after the cancellation, which the loop must leave in the channel.
    size_t reports_after_cancellation() const {
        size_t after = 0;
        bool cancelled = false;
        for (const Event& e : events_) {
            cancelled = cancelled || e.cancel;
            after += cancelled && !e.cancel ? 1 : 0;
        }
        return after;
    }

    bool cancels() const { return std::ranges::any_of(events_, &Event::cancel); }

    platform::CancellationToken token;

  private:
    static constexpr Clock::time_point START{1h};
    std::vector<Event> events_;
    std::vector<std::chrono::microseconds> times_;
    platform::Receiver<ChunkReport>& rx_;
};

struct Publication {
    size_t after = 0;  // reports the loop had taken
    DownloadStatus status;
};

Publication downloading(size_t after, uint64_t downloaded, std::vector<ChunkProgress> chunks,
                        double speed, double eta) {
    DownloadStatus s;
    s.phase = DownloadPhase::downloading();
    s.chunks = std::move(chunks);
    s.downloaded = downloaded;
    s.speed = speed;
    s.eta = eta;
    return {after, s};
}

Publication cancelled(size_t after, uint64_t downloaded) {
    DownloadStatus s;
    s.phase = DownloadPhase::cancelled();
    s.downloaded = downloaded;
    return {after, s};
}

// Each publication with the number of reports taken by then; the repaint request that follows
// each send sees the value just sent.
class Recorder final : public platform::Repainter {
  public:
    Recorder(const StatusReceiver& rx, Timeline& timeline) : rx_(rx), timeline_(timeline) {}
    void request_repaint() override { published.push_back({timeline_.taken(), rx_.current()}); }
    std::vector<Publication> published;

  private:
    const StatusReceiver& rx_;
    Timeline& timeline_;
};

void expect_close(double actual, double expected, const char* what) {
    if (std::isinf(expected)) {
        EXPECT_EQ(actual, expected) << what;
    } else {
        EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
    }
}

struct AggregationCase {
    const char* name;
    std::vector<uint64_t> resume;
    std::vector<uint64_t> lengths;
    uint64_t total;
    std::vector<Event> timeline;
    std::vector<Publication> published;
};

std::vector<Event> every_100ms(int reports, uint64_t index, uint64_t received) {
    std::vector<Event> events;
    for (int k = 1; k <= reports; ++k) {
        events.push_back(report(k * 100ms, index, received));
    }
    return events;
}

constexpr uint64_t ON_DISK = 900ull << 20;

}  // namespace

TEST(ProgressAggregation, PublicationsFollowTheReportTimes) {
    const std::vector<AggregationCase> cases = {
        {"a report 250 ms or more after the last publication publishes; speed from the loop start",
         {1000, 0},
         {5000, 5000},
         10000,
         every_100ms(12, 0, 100),
         {downloading(3, 1300, {{0, 1300, 5000, false}, {1, 0, 5000, false}}, 1000, 8.7),
          downloading(6, 1600, {{0, 1600, 5000, false}, {1, 0, 5000, false}}, 1000, 8.4),
          downloading(9, 1900, {{0, 1900, 5000, false}, {1, 0, 5000, false}}, 1000, 8.1),
          downloading(12, 2200, {{0, 2200, 5000, false}, {1, 0, 5000, false}}, 1000, 7.8)}},
        {"whole milliseconds count; a clock reading before the last publication publishes nothing",
         {0},
         {1000},
         1000,
         {report(249'999us, 0, 10), report(250ms, 0, 10), report(499'999us, 0, 10),
          report(500ms, 0, 10), report(400ms, 0, 10), report(749'999us, 0, 10),
          report(750ms, 0, 10)},
         {downloading(2, 20, {{0, 20, 1000, false}}, 80, 12.25),
          downloading(4, 40, {{0, 40, 1000, false}}, 80, 12),
          downloading(7, 70, {{0, 70, 1000, false}}, 70 / 0.75, 930 / (70 / 0.75))}},
        {"more than the total leaves no time",
         {1000},
         {500},
         500,
         {report(600ms, 0, 10)},
         {downloading(1, 1010, {{0, 1010, 500, true}}, 10 / 0.6, 0)}},
        {"after a resume the speed counts only the bytes received",
         {ON_DISK},
         {2 * ON_DISK},
         2 * ON_DISK,
         {report(300ms, 0, 1000)},
         {downloading(1, ON_DISK + 1000, {{0, ON_DISK + 1000, 2 * ON_DISK, false}}, 1000 / 0.3,
                      (ON_DISK - 1000) / (1000 / 0.3))}},
        {"bytes taken back are published at once, and never below zero",
         {50},
         {2000},
         2000,
         {report(0ms, 0, 0, 10), report(300ms, 0, 1000), report(300ms, 0, 200, 900),
          report(310ms, 0, 0, 5000)},
         {downloading(1, 40, {{0, 40, 2000, false}}, 0, INF),
          downloading(2, 1040, {{0, 1040, 2000, false}}, 1000 / 0.3, 960 / (1000 / 0.3)),
          downloading(3, 340, {{0, 340, 2000, false}}, 1000, 1.66),
          downloading(4, 0, {{0, 0, 2000, false}}, 0, INF)}},
        {"without reports nothing is published", {0, 0}, {1, 1}, 2, {}, {}},
        {"a cancellation wins over reports already waiting",
         {10, 20},
         {100, 100},
         200,
         {cancellation(), report(300ms, 0, 7), report(300ms, 1, 7)},
         {cancelled(0, 30)}},
        {"a cancellation after reports publishes their count; later reports stay unread",
         {0},
         {1000},
         1000,
         {report(300ms, 0, 100), report(400ms, 0, 50), cancellation(), report(500ms, 0, 50)},
         {downloading(1, 100, {{0, 100, 1000, false}}, 100 / 0.3, 900 / (100 / 0.3)),
          cancelled(2, 150)}},
    };
    for (const AggregationCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status_tx, status_rx] = platform::watch_channel(DownloadStatus::initial());
        auto [progress_tx, progress_rx] =
            platform::bounded_channel<ChunkReport>(PROGRESS_CHANNEL_CAPACITY);
        Timeline timeline(c.timeline, progress_rx);
        timeline.fill(progress_tx);
        progress_tx.release();
        auto recorder = std::make_shared<Recorder>(status_rx, timeline);
        // Independent of the download's token, so that only the loop can cancel it.
        platform::CancellationToken child_token;

        AggregateInputs in{
            .progress_rx = &progress_rx,
            .join_handles = nullptr,
            .resume_sizes = c.resume,
            .chunk_lengths = c.lengths,
            .total = c.total,
            .child_token = child_token,
            .cancel_token = timeline.token,
            .status_tx = &status_tx,
            .repaint = platform::RepaintHandle(recorder),
            .clock = [&timeline] { return timeline.now(); },
        };
        EXPECT_EQ(aggregate_loop(in), timeline.cancels());
        EXPECT_EQ(child_token.is_cancelled(), timeline.cancels());

        ASSERT_EQ(recorder->published.size(), c.published.size());
        for (size_t i = 0; i < c.published.size(); ++i) {
            SCOPED_TRACE(i);
            const Publication& want = c.published[i];
            Publication got = recorder->published[i];
            EXPECT_EQ(got.after, want.after);
            expect_close(got.status.speed, want.status.speed, "speed");
            expect_close(got.status.eta, want.status.eta, "eta");
            DownloadStatus expected = want.status;
            expected.total = c.total;
            expected.speed = got.status.speed;
            expected.eta = got.status.eta;
            EXPECT_EQ(got.status, expected);
        }
        size_t unread = 0;
        while (progress_rx.try_recv().has_value()) {
            ++unread;
        }
        EXPECT_EQ(unread, timeline.reports_after_cancellation());
    }
}

// ---------------------------------------------------------------------------------------------
// Fake chunk tasks
namespace {

using ChunkResult = std::expected<void, DownloadError>;
using FakeChunk = std::function<ChunkResult(uint64_t index, platform::Sender<ChunkReport>& tx)>;

// What the attempt sets up around its chunk tasks, with fake tasks in place of the real ones.
struct ChunkPhase {
    StatusChannel status;
    CancellationToken cancel_token;
    CancellationToken child_token = cancel_token.child_token();
    std::pair<platform::Sender<ChunkReport>, platform::Receiver<ChunkReport>> progress =
        platform::bounded_channel<ChunkReport>(PROGRESS_CHANNEL_CAPACITY);
    std::vector<ChunkJoinHandle> handles;

    // Starts one task per body; the phase keeps no sender of its own afterwards, so the channel
    // closes once every task has ended.
    void spawn(const platform::RuntimeHandle& rt, std::vector<FakeChunk> bodies) {
        for (uint64_t i = 0; i < bodies.size(); ++i) {
            handles.push_back(rt.spawn(
                [i, tx = progress.first, body = std::move(bodies[i])]() mutable -> ChunkResult {
                    return body(i, tx);
                }));
        }
        progress.first.release();
    }

    AggregateInputs inputs(std::vector<uint64_t> resume, std::vector<uint64_t> lengths,
                           uint64_t total) {
        AggregateInputs in;
        in.progress_rx = &progress.second;
        in.join_handles = &handles;
        in.resume_sizes = std::move(resume);
        in.chunk_lengths = std::move(lengths);
        in.total = total;
        in.child_token = child_token;
        in.cancel_token = cancel_token;
        in.status_tx = &status.tx();
        in.repaint = status.repaint;
        return in;
    }
};

FakeChunk ok_after(std::chrono::milliseconds d, int reports = 0) {
    return [d, reports](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
        for (int k = 0; k < reports; ++k) {
            (void)tx.try_send(ChunkReport{index, 10});
        }
        platform::sleep_for(d);
        return {};
    };
}

FakeChunk fail_after(std::chrono::milliseconds d, DownloadError error) {
    return [d, error](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
        (void)tx.try_send(ChunkReport{index, 1});
        platform::sleep_for(d);
        return std::unexpected(error);
    };
}

// Ends only when its task is aborted.
FakeChunk wait_for_abort() {
    return [](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
        CancellationToken never;
        platform::CancelledEvent ev(never);
        platform::wait_first({&ev});
        return {};
    };
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Publishing

TEST(EnginePublish, RefusedSendStillAsksForARepaint) {
    StatusChannel ch;
    DownloadStatus first;
    first.phase = DownloadPhase::downloading();
    first.downloaded = 5;
    publish_status(ch.tx(), ch.repaint, first);
    EXPECT_EQ(ch.rx().current(), first);
    EXPECT_EQ(ch.log->count(), 1u);

    ch.log->forget_receiver();
    { StatusReceiver gone = std::move(ch.channel.second); }
    DownloadStatus second = first;
    second.phase = DownloadPhase::done();
    publish_status(ch.tx(), ch.repaint, second);
    EXPECT_EQ(ch.log->count(), 2u);
    EXPECT_EQ(ch.tx().current(), first);  // the refused value was not put in place
}

TEST(EnginePublish, DerivedStatusChangesOnlyWhatTheCallerChanges) {
    StatusChannel ch;
    DownloadStatus current;
    current.phase = DownloadPhase::downloading();
    current.chunks = {ChunkProgress::make(0, 10, 10), ChunkProgress::make(1, 3, 10)};
    current.downloaded = 13;
    current.total = 20;
    current.speed = 2.5;
    current.eta = std::numeric_limits<double>::infinity();
    publish_status(ch.tx(), ch.repaint, current);

    publish_derived(ch.tx(), ch.repaint, [](DownloadStatus& s) {
        s.phase = DownloadPhase::retrying(2, 2);
        s.message = "Network error: reset";
    });
    DownloadStatus expected = current;
    expected.phase = DownloadPhase::retrying(2, 2);
    expected.message = "Network error: reset";
    EXPECT_EQ(ch.rx().current(), expected);
    EXPECT_EQ(ch.log->count(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Aggregation and join

TEST(EngineAggregate, CancellationWinsOverWaitingReportsAndEndsInCancelled) {
    test::LogCapture capture;
    auto rt = make_runtime();
    ChunkPhase phase;
    // Independent of the download's token here, so that only the loop can cancel it.
    phase.child_token = CancellationToken{};
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(phase.progress.first.try_send(ChunkReport{i, 7}).has_value());
    }
    std::atomic<bool> child_seen{false};
    phase.spawn(rt->handle(), {ok_after(0ms),
                               [&child_seen, child = phase.child_token](
                                   uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                                   platform::CancelledEvent ev(child);
                                   platform::wait_first({&ev});
                                   child_seen = true;
                                   return std::unexpected(DownloadError::cancelled());
                               },
                               wait_for_abort(),
                               [](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                                   return std::unexpected(DownloadError::network("lost"));
                               }});
    ASSERT_TRUE(wait_until([&] {
        return phase.handles[0].is_finished() && phase.handles[3].is_finished();
    })) << "chunk tasks 0 and 3 did not end";
    phase.cancel_token.cancel();

    auto in = phase.inputs({10, 20, 0, 0}, {100, 100, 100, 100}, 400);
    EXPECT_TRUE(aggregate_loop(in));
    EXPECT_TRUE(phase.child_token.is_cancelled());

    auto entries = phase.status.log->entries();
    ASSERT_EQ(entries.size(), 1u);
    DownloadStatus expected;
    expected.phase = DownloadPhase::cancelled();
    expected.downloaded = 30;  // the count before the waiting reports
    expected.total = 400;
    EXPECT_EQ(entries[0].status, expected);
    auto unread = phase.progress.second.try_recv();
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->index, 0u);

    EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "a"),
              (std::vector<std::string>{
                  "aggregate loop observed cancellation; transitioning to Cancelled",
                  "aborting remaining chunk workers after cancellation request"}));
    EXPECT_EQ(level_of(capture, "aborting remaining chunk workers after cancellation request"),
              log::Level::Warn);

    auto joined = join_chunk_workers(phase.handles, true);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), DownloadError::cancelled());
    EXPECT_EQ(level_of(capture, "chunk worker 0 joined: ok"), log::Level::Debug);
    EXPECT_EQ(level_of(capture, "chunk worker 3 joined: error Network error: lost"),
              log::Level::Warn);
    auto aborted =
        messages_starting(capture, log::target::DOWNLOADER, "chunk worker 2 join failed: ");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_NE(aborted[0].find("cancelled"), std::string::npos);
}

namespace {

struct JoinCase {
    const char* name;
    std::function<std::vector<FakeChunk>()> chunks;
    std::function<void(const DownloadError&)> check_error;
    std::vector<std::string> records;  // the join's records, in order
};

}  // namespace

TEST(EngineAggregate, JoinGivesTheFirstFailureInIndexOrder) {
    auto four_done = std::make_shared<std::atomic<bool>>(false);
    const std::vector<JoinCase> cases = {
        {"chunk 3 fails while the others finish",
         [] {
             return std::vector<FakeChunk>{
                 ok_after(150ms, 3), ok_after(150ms, 3), ok_after(150ms, 3),
                 fail_after(0ms, DownloadError::network("reset by peer")), ok_after(150ms, 3)};
         },
         [](const DownloadError& e) { EXPECT_EQ(e, DownloadError::network("reset by peer")); },
         {"chunk worker 0 joined: ok", "chunk worker 1 joined: ok", "chunk worker 2 joined: ok",
          "chunk worker 3 joined: error Network error: reset by peer",
          "chunk worker 4 joined: ok"}},
        {"chunks 1 and 4 fail, 4 first in time",
         [four_done] {
             auto four = fail_after(0ms, DownloadError::network("four"));
             return std::vector<FakeChunk>{
                 ok_after(0ms),
                 [four_done](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                     if (!wait_until([&] { return four_done->load(); })) {
                         return std::unexpected(DownloadError::other("chunk 4 never ended"));
                     }
                     return std::unexpected(DownloadError::io("one"));
                 },
                 ok_after(0ms), ok_after(0ms),
                 [four, four_done](uint64_t i, platform::Sender<ChunkReport>& tx) -> ChunkResult {
                     auto r = four(i, tx);
                     four_done->store(true);
                     return r;
                 }};
         },
         [](const DownloadError& e) { EXPECT_EQ(e, DownloadError::io("one")); },
         {"chunk worker 0 joined: ok", "chunk worker 1 joined: error I/O error: one",
          "chunk worker 2 joined: ok", "chunk worker 3 joined: ok",
          "chunk worker 4 joined: error Network error: four"}},
        {"a Cancelled result without an observed cancellation",
         [] {
             return std::vector<FakeChunk>{ok_after(0ms),
                                           fail_after(0ms, DownloadError::cancelled()),
                                           fail_after(20ms, DownloadError::network("later index"))};
         },
         [](const DownloadError& e) { EXPECT_EQ(e, DownloadError::cancelled()); },
         {"chunk worker 0 joined: ok", "chunk worker 1 joined: cancelled",
          "chunk worker 2 joined: error Network error: later index"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        four_done->store(false);
        test::LogCapture capture;
        auto rt = make_runtime();
        ChunkPhase phase;
        auto chunks = c.chunks();
        phase.spawn(rt->handle(), chunks);
        auto in = phase.inputs(std::vector<uint64_t>(chunks.size(), 0),
                               std::vector<uint64_t>(chunks.size(), 1000), 1000 * chunks.size());
        EXPECT_FALSE(aggregate_loop(in));
        auto joined = join_chunk_workers(phase.handles, false);
        ASSERT_FALSE(joined.has_value());
        c.check_error(joined.error());
        EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "chunk worker "), c.records);
    }
}

TEST(EngineAggregate, PanickedChunkTaskBecomesOther) {
    test::LogCapture capture;
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(), {ok_after(0ms),
                               [](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                                   throw std::runtime_error("kaboom");
                               },
                               ok_after(0ms)});
    auto in = phase.inputs({0, 0, 0}, {1, 1, 1}, 3);
    EXPECT_FALSE(aggregate_loop(in));
    EXPECT_EQ(phase.status.log->count(), 0u);  // no report, no publication

    auto joined = join_chunk_workers(phase.handles, false);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), ErrorKind::Other);
    const std::string text = joined.error().message();
    EXPECT_TRUE(text.starts_with("chunk worker panicked: ")) << text;
    EXPECT_NE(text.find("kaboom"), std::string::npos) << text;
    auto failed =
        messages_starting(capture, log::target::DOWNLOADER, "chunk worker 1 join failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "chunk worker 1 join failed: " +
                             text.substr(std::string("chunk worker panicked: ").size()));
    EXPECT_EQ(level_of(capture, failed[0]), log::Level::Warn);
}

TEST(EngineAggregate, AbortedTaskWithoutObservedCancellationCountsAsPanicked) {
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(), {wait_for_abort()});
    phase.handles[0].abort();
    auto in = phase.inputs({0}, {1}, 1);
    EXPECT_FALSE(aggregate_loop(in));
    auto joined = join_chunk_workers(phase.handles, false);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(joined.error().message().starts_with("chunk worker panicked: "));
}
