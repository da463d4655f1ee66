// How often the engine reports, writes and wakes: bounded by counts over a measured
// stretch rather than by wall-clock precision, so that a loaded machine only makes them slower.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "downloader/chunk_worker.hpp"
#include "downloader/handle.hpp"
#include "platform/log.hpp"
#include "support/chunk_harness.hpp"
#include "support/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zelvora::test::engine_names;
using downloader::ChunkReport;
using platform::Clock;

constexpr std::string_view PAUSED_RECORD = "chunk0 paused; waiting for resume/cancel";

// How many whole intervals fit into a stretch: the most events that are each at least one
// interval after the previous one (and the first one interval after the start).
int64_t intervals_in(Clock::duration stretch, Clock::duration interval) {
    return stretch / interval;
}

size_t count_of(const test::LogCapture& capture, std::string_view text) {
    const auto messages = capture.messages(log::target::CHUNK_WORKER);
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

// A woken waiter must find the flag already clear, for resume and for cancel alike.
TEST(EngineCadence, ResumeAndCancelClearTheFlagBeforeTheyWake) {
    class FlagAtWake final : public platform::Waker {
      public:
        explicit FlagAtWake(downloader::PausedFlag f) : flag(std::move(f)) {}
        void wake() override {
            woken.fetch_add(1);
            if (flag->load()) {
                saw_flag_set = true;
            }
        }
        downloader::PausedFlag flag;
        std::atomic<int> woken{0};
        std::atomic<bool> saw_flag_set{false};
    };
    auto [tx, rx] = platform::watch_channel(DownloadStatus::initial());
    const downloader::DownloadHandle handle{std::move(rx), std::make_shared<platform::Notify>(),
                                            platform::CancellationToken{},
                                            std::make_shared<std::atomic<bool>>(false)};
    struct Case {
        const char* name;
        void (downloader::DownloadHandle::*operation)() const;
    };
    for (const Case& c : {Case{"resume", &downloader::DownloadHandle::resume},
                          Case{"cancel", &downloader::DownloadHandle::cancel}}) {
        SCOPED_TRACE(c.name);
        handle.pause();
        // Woken on the calling thread, inside the operation: it sees the flag as it is then.
        auto waker = std::make_shared<FlagAtWake>(handle.paused);
        const uint64_t key = handle.resume_notify->waiters().add(waker);
        (handle.*c.operation)();
        handle.resume_notify->waiters().remove(key);
        EXPECT_EQ(waker->woken.load(), 1);
        EXPECT_FALSE(waker->saw_flag_set.load());
        EXPECT_FALSE(handle.is_paused());
    }
}

// The pause wait answers every notification at once; the tick alone would give one look per
// PAUSE_POLL_INTERVAL.
TEST(ChunkCadence, PauseWaitWakesAtEveryNotificationNotOnlyAtTheTick) {
    ChunkRun run;
    test::LogCapture capture;
    run.paused->store(true);
    auto waiting =
        run.runtime().spawn([paused = run.paused, notify = run.notify, token = run.token] {
            return downloader::wait_while_paused(0, *paused, *notify, token);
        });
    ASSERT_TRUE(wait_until([&] { return count_of(capture, PAUSED_RECORD) >= 1; }));

    // With the flag still set, each notification that finds a registered wait makes it look
    // again and write the paused record again.
    const auto begin = Clock::now();
    const size_t first = count_of(capture, PAUSED_RECORD);
    bool beyond_ticks = false;
    while (!beyond_ticks && Clock::now() - begin < 10s) {
        run.notify->notify_waiters();
        std::this_thread::sleep_for(2ms);
        const auto looks = static_cast<int64_t>(count_of(capture, PAUSED_RECORD) - first);
        beyond_ticks =
            looks > intervals_in(Clock::now() - begin, downloader::PAUSE_POLL_INTERVAL) + 3;
    }
    EXPECT_TRUE(beyond_ticks) << "the wait looked at the flag only at its ticks";

    run.paused->store(false);
    run.notify->notify_waiters();
    ASSERT_TRUE(wait_until([&] { return waiting.is_finished(); }));
    auto joined = waiting.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value());
}

// Many small pieces over about a second: one report per PROGRESS_INTERVAL at most, plus the last.
TEST(ChunkCadence, ChunkReportsAtMostOncePerIntervalWhilePiecesFlow) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(300'000, 41);
    mirror.add_file("/file.bin", content);
    Fault trickle;
    trickle.trickle = Trickle{3'000, 10ms};
    mirror.add_fault("/file.bin", trickle, gets());
    ChunkRun run;

    const auto before = Clock::now();
    auto handle = run.start(mirror.url("/file.bin"), 0, content.size() - 1);
    ASSERT_TRUE(ChunkRun::join(handle).has_value());
    const auto stretch = Clock::now() - before;

    const auto reports = run.take_reports();
    const uint64_t sum =
        std::accumulate(reports.begin(), reports.end(), uint64_t{0},
                        [](uint64_t s, const ChunkReport& r) { return s + r.received; });
    EXPECT_EQ(sum, content.size());
    EXPECT_GE(reports.size(), 2u) << "no report while the pieces flowed";
    EXPECT_LE(static_cast<int64_t>(reports.size()),
              intervals_in(stretch, downloader::PROGRESS_INTERVAL) + 1);
    EXPECT_EQ(read_whole_file(run.part()), content.bytes());
}

// Received bytes stay in the buffer until it holds FLUSH_THRESHOLD; then all of it is written.
TEST(ChunkCadence, BodyReachesTheDiskOnlyInWritesOfTheFlushThreshold) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(2'000'000, 42);
    mirror.add_file("/file.bin", content);
    // More than the threshold plus the largest piece the HTTP layer hands over (384 KiB), less
    // than twice the threshold: however the pieces fall, one write happens and bytes stay behind.
    constexpr uint64_t BEFORE_STALL = 1'000'000;
    static_assert(BEFORE_STALL > downloader::FLUSH_THRESHOLD + 384 * 1024);
    static_assert(BEFORE_STALL < 2 * downloader::FLUSH_THRESHOLD);
    Fault stall;
    stall.body_stall = BodyStall{BEFORE_STALL, 60s, false};
    mirror.add_fault("/file.bin", stall, gets());
    ChunkRun run;

    auto handle = run.start(mirror.url("/file.bin"), 0, content.size() - 1);
    const auto on_disk = [&] {
        std::error_code ec;
        const auto size = fs::file_size(run.part(), ec);
        return ec ? uintmax_t{0} : size;
    };
    ASSERT_TRUE(wait_until([&] { return on_disk() > 0; }, 10s)) << "nothing was written";
    // The rest of the bytes before the stall arrive; none of them is written.
    ASSERT_TRUE(mirror.wait_for_stalls(1));
    ASSERT_TRUE(mirror.wait_until_read());
    EXPECT_GE(on_disk(), downloader::FLUSH_THRESHOLD);
    EXPECT_LT(on_disk(), BEFORE_STALL);

    mirror.release_stalls();
    ASSERT_TRUE(ChunkRun::join(handle).has_value());
    EXPECT_EQ(read_whole_file(run.part()), content.bytes());
}

}  // namespace
