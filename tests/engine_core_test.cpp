// The engine's core without HTTP: the handle's controls, publishing, the aggregation of chunk
// reports and the join of chunk tasks (fake tasks on a real runtime), the assembly of part files,
// the hash verification and the cancellable wait between attempts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/assemble.hpp"
#include "downloader/handle.hpp"
#include "downloader/progress.hpp"
#include "downloader/retry.hpp"
#include "downloader/verify.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::CancellationToken;
using platform::Clock;

namespace {

// Builds a fresh runtime for one test and hands over its ownership. A failed build is reported as
// a test failure at this point, before the value is taken out.
std::unique_ptr<platform::Runtime> make_runtime() {
    auto rt = platform::Runtime::build();
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// Records every publication: the repaint request that follows each send sees the value just sent
// (each test has a single publisher).
class StatusLog final : public platform::Repainter {
  public:
    // One publication: when the repaint request arrived, and the status the receiver held at that
    // moment.
    struct Entry {
        Clock::time_point at;
        DownloadStatus status;
    };

    // The pointer refers to a receiver owned elsewhere, usually the receiver member of a
    // StatusChannel. That receiver has to stay in place for as long as repaints can arrive, or
    // forget_receiver must be called first.
    explicit StatusLog(const StatusReceiver* rx) : rx_(rx) {}

    // Called by the code under test after each send. It takes a snapshot of the receiver's current
    // value, or a default status once the receiver has been forgotten.
    void request_repaint() override {
        const StatusReceiver* rx = rx_.load();
        Entry entry{Clock::now(), rx != nullptr ? rx->current() : DownloadStatus{}};
        // The hook is copied while the lock is held and then called after the lock is released. A
        // hook that leads to another publication can therefore re-enter request_repaint without
        // blocking on mutex_.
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
    // Number of publications recorded so far. Tests use it when the content of the entries does
    // not matter.
    size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    // For a test that drops the receiver: later entries hold a default status.
    void forget_receiver() { rx_.store(nullptr); }

    // Optional hook run on every repaint with the recorded status. Set it before the code under
    // test starts publishing; it is copied under the lock only at repaint time.
    std::function<void(const DownloadStatus&)> on_repaint;

  private:
    // Atomic because forget_receiver and request_repaint may run on different threads.
    std::atomic<const StatusReceiver*> rx_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Pairs a watch channel that starts at the initial status with a StatusLog that reads that
// channel's receiver. The log holds a pointer to the member, so the object must not be copied or
// moved once it is built.
struct StatusChannel {
    // The log is created after the channel exists, so the pointer it gets is the address of this
    // object's own receiver.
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

// Returns, in record order, the messages captured for one log target that begin with the prefix.
// Tests use it to pick out one family of records from the rest.
std::vector<std::string> messages_starting(const log::Capture& capture, std::string_view target,
                                           std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& m : capture.messages(target)) {
        if (m.starts_with(prefix)) {
            out.push_back(m);
        }
    }
    return out;
}

// Returns the level of the first captured record whose message matches exactly, or nullopt when
// none matches. A later record with the same text is never consulted.
std::optional<log::Level> level_of(const log::Capture& capture, std::string_view message) {
    for (auto& r : capture.records()) {
        if (r.message == message) {
            return r.level;
        }
    }
    return std::nullopt;
}

class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX in the buffer with a unique name and creates the
    // folder. If that fails, path_ stays empty and ok() reports false.
    explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "engine-core-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // Removes the whole tree with an error_code, so a failed cleanup never throws from the
    // destructor.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) {
            fs::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // Joins a file name onto the temporary folder, as in dir / "file.iso.part0".
    fs::path operator/(const std::string& name) const { return path_ / name; }
    bool ok() const { return !path_.empty(); }

  private:
    fs::path path_;
};

// Sizes of the given files, in order, with 0 for any file that cannot be stat'ed. The result feeds
// the expected-length argument of assemble_parts.
std::vector<uint64_t> sizes_of(const std::vector<fs::path>& paths) {
    std::vector<uint64_t> sizes;
    for (const auto& p : paths) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        sizes.push_back(ec ? 0 : size);
    }
    return sizes;
}

// Binary write that truncates an existing file, so the file ends up holding exactly the given
// bytes.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic filler whose bytes depend on both the position and the seed. Different seeds give
// different parts, so a mix-up in their order shows in the output.
std::string pattern_bytes(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) % 251);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Fake chunk tasks

using ChunkResult = std::expected<void, DownloadError>;
using FakeChunk = std::function<ChunkResult(uint64_t index, platform::Sender<ChunkReport>& tx)>;

// What the attempt sets up around its chunk tasks, with fake tasks in place of the real ones.
struct ChunkPhase {
    // Status channel and publication log that the aggregation under test writes to.
    StatusChannel status;
    CancellationToken cancel_token;
    // Member initialisers run in declaration order, so cancel_token is already built when its
    // child is derived here. Cancelling cancel_token therefore also cancels child_token, unless a
    // test replaces it.
    CancellationToken child_token = cancel_token.child_token();
    std::pair<platform::Sender<ChunkReport>, platform::Receiver<ChunkReport>> progress =
        platform::bounded_channel<ChunkReport>(PROGRESS_CHANNEL_CAPACITY);
    // One join handle per spawned body, in chunk index order. The join step reports in this order.
    std::vector<ChunkJoinHandle> handles;

    // Starts one task per body; the phase keeps no sender of its own afterwards, so the channel
    // closes once every task has ended.
    void spawn(const platform::RuntimeHandle& rt, std::vector<FakeChunk> bodies) {
        // Each task captures its own copy of the sender and its index, and calls its body with
        // both.
        for (uint64_t i = 0; i < bodies.size(); ++i) {
            handles.push_back(rt.spawn(
                [i, tx = progress.first, body = std::move(bodies[i])]() mutable -> ChunkResult {
                    return body(i, tx);
                }));
        }
        // Drops the phase's own sender. Once every task's copy is gone, the receiver sees the
        // channel closed and the aggregate loop can end.
        progress.first.release();
    }

    // Builds the loop's inputs. The pointers refer to this phase's members, so the phase must
    // outlive the aggregate_loop and join_chunk_workers calls.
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

// A chunk that queues the given number of 10-byte reports, sleeps for d and then succeeds.
// try_send results are ignored, so reports that do not fit in the channel are dropped.
FakeChunk ok_after(std::chrono::milliseconds d, int reports = 0) {
    return [d, reports](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
        for (int k = 0; k < reports; ++k) {
            (void)tx.try_send(ChunkReport{index, 10});
        }
        platform::sleep_for(d);
        return {};
    };
}

// A chunk that queues one 1-byte report, sleeps for d and then returns the given error.
FakeChunk fail_after(std::chrono::milliseconds d, DownloadError error) {
    return [d, error](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
        (void)tx.try_send(ChunkReport{index, 1});
        platform::sleep_for(d);
        return std::unexpected(error);
    };
}

// Ends only when its task is aborted.
FakeChunk wait_for_abort() {
    // The token is local and nothing cancels it, so the wait on its event can only end through the
    // task being aborted.
    return [](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
        CancellationToken never;
        platform::CancelledEvent ev(never);
        platform::wait_first({&ev});
        return {};
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handle

namespace {

// The sender side stays with the test, so the test can still publish or check sends after the
// handle has been dropped.
struct Controls {
    StatusSender tx;
    DownloadHandle handle;
};

// The handle gets the receiver, a new resume notifier, a fresh cancellation token and a paused
// flag that starts out false.
Controls make_controls() {
    auto [tx, rx] = platform::watch_channel(DownloadStatus::initial());
    DownloadHandle handle{std::move(rx), std::make_shared<platform::Notify>(), CancellationToken{},
                          std::make_shared<std::atomic<bool>>(false)};
    return Controls{std::move(tx), std::move(handle)};
}

}  // namespace

TEST(EngineHandle, PauseTwiceThenResumeAndResumeWithNothingPaused) {
    log::Capture capture;
    auto c = make_controls();
    auto& h = c.handle;

    // A second pause while already paused is accepted and logs again. The flag simply stays set.
    h.pause();
    h.pause();
    EXPECT_TRUE(h.is_paused());

    // Registered before the resume, so it has to catch the wake-up that resume sends.
    platform::NotifiedEvent registered_before(*h.resume_notify);
    h.resume();
    EXPECT_FALSE(h.is_paused());
    EXPECT_TRUE(registered_before.ready());

    // Registered before the second resume. That resume finds nothing paused but still notifies
    // waiters that are already registered.
    platform::NotifiedEvent registered_after(*h.resume_notify);
    h.resume();  // nothing paused: the record, a clear flag, no stored wake-up for later waits
    EXPECT_FALSE(h.is_paused());
    // Registered after both resumes, so not being ready shows that no stored permit was left
    // behind.
    platform::NotifiedEvent registered_later(*h.resume_notify);
    EXPECT_FALSE(registered_later.ready());
    EXPECT_TRUE(registered_after.ready());

    EXPECT_EQ(capture.messages(log::target::DOWNLOADER),
              (std::vector<std::string>{"pause requested", "pause requested", "resume requested",
                                        "resume requested"}));
    EXPECT_EQ(level_of(capture, "pause requested"), log::Level::Info);
    EXPECT_EQ(level_of(capture, "resume requested"), log::Level::Info);
    EXPECT_FALSE(h.cancel_token.is_cancelled());
}

TEST(EngineHandle, CancelWakesARegisteredWaitWithTheFlagAlreadyClear) {
    log::Capture capture;
    auto rt = make_runtime();
    auto c = make_controls();
    auto& h = c.handle;
    // Taken before the cancel so the test can check that cancellation reaches child tokens.
    CancellationToken child = h.cancel_token.child_token();
    h.pause();

    std::promise<void> registered;
    // The waiter returns the paused flag as it reads it when woken. This shows whether cancel
    // cleared the flag before it sent the wake-up.
    auto waiter = rt->handle().spawn([&registered, notify = h.resume_notify, paused = h.paused] {
        platform::NotifiedEvent woken(*notify);
        registered.set_value();
        platform::wait_first({&woken});
        return paused->load(std::memory_order_relaxed);
    });
    // Blocks until the waiter has registered, so the cancel cannot arrive before there is anyone
    // to wake.
    registered.get_future().wait();
    h.cancel();

    auto paused_when_woken = waiter.join();
    ASSERT_TRUE(paused_when_woken.has_value());
    // False means cancel cleared the paused flag before it notified, so a woken waiter does not go
    // back to waiting.
    EXPECT_FALSE(*paused_when_woken);
    EXPECT_TRUE(h.cancel_token.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(h.is_paused());
    EXPECT_EQ(level_of(capture, "cancel requested"), log::Level::Warn);

    h.cancel();  // a second cancel logs again; the token stays cancelled
    EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "cancel requested").size(), 2u);
    EXPECT_TRUE(h.cancel_token.is_cancelled());
}

TEST(EngineHandle, DroppingAHandleCancelsNothing) {
    log::Capture capture;
    auto c = make_controls();
    CancellationToken token = c.handle.cancel_token;
    CancellationToken child = token.child_token();
    // A separate owner of the shared flag, so its value can still be read after the handle is
    // gone.
    PausedFlag paused = c.handle.paused;
    c.handle.pause();
    { DownloadHandle dropped = std::move(c.handle); }
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_TRUE(paused->load());
    // A send with no receiver left yields no value, which confirms that the receiver was dropped
    // along with the handle.
    EXPECT_FALSE(c.tx.send(DownloadStatus{}).has_value());  // nobody listens any more
    EXPECT_FALSE(capture.contains("cancel requested"));
}

// ---------------------------------------------------------------------------------------------
// Publishing

TEST(EnginePublish, RefusedSendStillAsksForARepaint) {
    // One publish stores the value on the channel and makes exactly one repaint request.
    StatusChannel ch;
    DownloadStatus first;
    first.phase = DownloadPhase::downloading();
    first.downloaded = 5;
    publish_status(ch.tx(), ch.repaint, first);
    EXPECT_EQ(ch.rx().current(), first);
    EXPECT_EQ(ch.log->count(), 1u);

    // The log stops reading the receiver before it is moved out and destroyed, so the next repaint
    // records a default status instead of touching a dead object.
    ch.log->forget_receiver();
    { StatusReceiver gone = std::move(ch.channel.second); }
    DownloadStatus second = first;
    second.phase = DownloadPhase::done();
    // The receiver is gone, so the send is refused. The test expects a repaint request regardless,
    // which makes the count reach 2.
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

    // The callback edits a copy of the current status. Fields it leaves alone, such as chunks,
    // speed and the infinite eta, have to come through unchanged.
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

TEST(EngineAggregate, PublishesOnlyAtReportsAtLeastAQuarterSecondApart) {
    auto rt = make_runtime();
    ChunkPhase phase;
    constexpr int REPORTS = 12;
    // Chunk 0 sends 12 reports of 100 bytes each, 100 ms apart, over about 1.2 s. Chunk 1 ends at
    // once.
    phase.spawn(rt->handle(),
                {[](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
                     for (int k = 0; k < REPORTS; ++k) {
                         platform::sleep_for(100ms);
                         (void)tx.try_send(ChunkReport{index, 100});
                     }
                     platform::sleep_for(400ms);  // silence: no timer publishes meanwhile
                     return {};
                 },
                 ok_after(0ms)});
    // Chunk 0 resumes with 1000 bytes on disk, so the counts start at 1000. Two chunks of 5000
    // bytes make a total of 10000.
    auto in = phase.inputs({1000, 0}, {5000, 5000}, 10000);
    const auto before = Clock::now();
    // False means the loop ended when the channel closed, without cancellation.
    EXPECT_FALSE(aggregate_loop(in));
    EXPECT_TRUE(join_chunk_workers(phase.handles, false).has_value());

    auto entries = phase.status.log->entries();
    ASSERT_FALSE(entries.empty());
    // The first report arrives after about 100 ms, and nothing is published until at least 250 ms
    // have passed since the start.
    EXPECT_GE(entries.front().at - before, 250ms);
    uint64_t previous = 1000;
    for (size_t i = 0; i < entries.size(); ++i) {
        const DownloadStatus& s = entries[i].status;
        SCOPED_TRACE(i);
        EXPECT_EQ(s.phase, DownloadPhase::downloading());
        EXPECT_FALSE(s.message.has_value());
        // Counts only ever come from reports, so every entry moves up by whole 100-byte steps from
        // 1000, to at most 1000 + 12 × 100 = 2200.
        EXPECT_GT(s.downloaded, previous);  // each publication follows a new report
        EXPECT_EQ((s.downloaded - 1000) % 100, 0u);
        EXPECT_LE(s.downloaded, 1000u + 100u * REPORTS);
        previous = s.downloaded;
        EXPECT_EQ(s.total, 10000u);
        ASSERT_EQ(s.chunks.size(), 2u);
        EXPECT_EQ(s.chunks[0], ChunkProgress::make(0, s.downloaded, 5000));
        EXPECT_EQ(s.chunks[1], ChunkProgress::make(1, 0, 5000));
        EXPECT_GT(s.speed, 0.0);
        // The time left is (total − downloaded) / speed. For example, 1500 bytes at 1000 B/s gives
        // 8.5 s.
        EXPECT_NEAR(s.eta, static_cast<double>(10000 - s.downloaded) / s.speed, 1e-6 * s.eta);
        if (i > 0) {
            // Publications come from reports only, and at least 250 ms apart. With reports every
            // 100 ms, some reports are folded into a later publication.
            EXPECT_GT(entries[i].at - entries[i - 1].at, 250ms);
        }
    }
}

TEST(EngineAggregate, DownloadedAboveTotalGivesZeroEta) {
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(),
                {[](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
                    // The single report arrives after 600 ms, well past the quarter second, so it
                    // is published.
                    platform::sleep_for(600ms);
                    (void)tx.try_send(ChunkReport{index, 10});
                    return {};
                }});
    // The 1000 bytes already on disk are more than the chunk length of 500, and the one report
    // brings the count to 1010, above the total.
    auto in = phase.inputs({1000}, {500}, 500);
    EXPECT_FALSE(aggregate_loop(in));
    auto entries = phase.status.log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status.downloaded, 1010u);
    EXPECT_GT(entries[0].status.speed, 0.0);
    // Downloaded above the total gives a time left of 0 instead of a negative figure, and the
    // chunk shows as done.
    EXPECT_EQ(entries[0].status.eta, 0.0);
    EXPECT_TRUE(entries[0].status.chunks[0].done);
}

// Bytes already on disk when the attempt began did not arrive during the loop: a resumed
// download shows the speed of what it receives, and the time left follows from that.
TEST(EngineAggregate, SpeedAfterAResumeCountsOnlyTheBytesReceived) {
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(),
                {[](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
                    platform::sleep_for(300ms);
                    (void)tx.try_send(ChunkReport{index, 1000});
                    return {};
                }});
    // 900 MiB is on disk and the total is twice that. Counting the resumed bytes as received would
    // push the speed far past the bounds below.
    const uint64_t on_disk = 900ull << 20;
    const uint64_t total = 2 * on_disk;
    auto in = phase.inputs({on_disk}, {total}, total);
    const auto before = Clock::now();
    EXPECT_FALSE(aggregate_loop(in));
    const double most_seconds = std::chrono::duration<double>(Clock::now() - before).count();
    auto entries = phase.status.log->entries();
    ASSERT_EQ(entries.size(), 1u);
    const DownloadStatus& s = entries[0].status;
    EXPECT_EQ(s.downloaded, on_disk + 1000);
    // 1000 bytes in at least the quarter second before the first publication, and at most the
    // time the loop took.
    EXPECT_LE(s.speed, 1000.0 / 0.25);
    // The lower bound divides the same 1000 bytes by the whole time the loop ran.
    EXPECT_GE(s.speed, 1000.0 / most_seconds);
    EXPECT_NEAR(s.eta, static_cast<double>(total - s.downloaded) / s.speed, 1e-6 * s.eta);
}

// Bytes whose write failed are taken back and published at once, since the attempt ends right
// after: the retry loop judges progress by the last published count.
TEST(EngineAggregate, BytesTakenBackArePublishedAtOnce) {
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(),
                {[](uint64_t index, platform::Sender<ChunkReport>& tx) -> ChunkResult {
                    platform::sleep_for(300ms);
                    (void)tx.try_send(ChunkReport{index, 1000});
                    (void)tx.try_send(ChunkReport{index, 200, 900});
                    return {};
                }});
    // 50 bytes resumed plus the first report of 1000 gives the first entry of 1050.
    auto in = phase.inputs({50}, {2000}, 2000);
    EXPECT_FALSE(aggregate_loop(in));
    auto entries = phase.status.log->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].status.downloaded, 1050u);
    const DownloadStatus& s = entries[1].status;
    EXPECT_EQ(s.downloaded, 350u);
    ASSERT_EQ(s.chunks.size(), 1u);
    EXPECT_EQ(s.chunks[0].downloaded, 350u);
}

TEST(EngineAggregate, CancellationWinsOverWaitingReportsAndEndsInCancelled) {
    log::Capture capture;
    auto rt = make_runtime();
    ChunkPhase phase;
    // Independent of the download's token here, so that only the loop can cancel it.
    phase.child_token = CancellationToken{};
    // Three reports are queued before any task starts, so they are waiting when the loop begins.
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
    // Waits until chunks 0 and 3 have finished, so their results are fixed before the loop runs.
    while (!phase.handles[0].is_finished() || !phase.handles[3].is_finished()) {
        std::this_thread::sleep_for(5ms);
    }
    // Cancelled before the loop starts, so the loop finds the cancellation before it reads the
    // queued reports.
    phase.cancel_token.cancel();

    auto in = phase.inputs({10, 20, 0, 0}, {100, 100, 100, 100}, 400);
    // True means the loop ended because of cancellation. It also cancels the child token and
    // aborts the tasks still running.
    EXPECT_TRUE(aggregate_loop(in));
    EXPECT_TRUE(phase.child_token.is_cancelled());

    auto entries = phase.status.log->entries();
    ASSERT_EQ(entries.size(), 1u);
    DownloadStatus expected;
    expected.phase = DownloadPhase::cancelled();
    // The resume sizes 10 + 20 + 0 + 0 make 30. None of the queued 7-byte reports was counted.
    expected.downloaded = 30;  // the count before the waiting reports
    expected.total = 400;
    EXPECT_EQ(entries[0].status, expected);
    // The first queued report, for index 0, is still in the channel. This shows the loop stopped
    // reading once it saw the cancellation.
    auto unread = phase.progress.second.try_recv();
    ASSERT_TRUE(unread.has_value());
    EXPECT_EQ(unread->index, 0u);

    EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "a"),
              (std::vector<std::string>{
                  "aggregate loop observed cancellation; transitioning to Cancelled",
                  "aborting remaining chunk workers after cancellation request"}));
    EXPECT_EQ(level_of(capture, "aborting remaining chunk workers after cancellation request"),
              log::Level::Warn);

    // Joined with cancellation observed, the result is the cancelled error even though chunk 3
    // failed with a network error.
    auto joined = join_chunk_workers(phase.handles, true);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), DownloadError::cancelled());
    EXPECT_EQ(level_of(capture, "chunk worker 0 joined: ok"), log::Level::Debug);
    EXPECT_EQ(level_of(capture, "chunk worker 3 joined: error Network error: lost"),
              log::Level::Warn);
    // Chunk 2 was aborted, so its join fails instead of giving a result, and the failure text
    // mentions the cancellation.
    auto aborted =
        messages_starting(capture, log::target::DOWNLOADER, "chunk worker 2 join failed: ");
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_NE(aborted[0].find("cancelled"), std::string::npos);
}

namespace {

// One join scenario: the chunk bodies to spawn, a check on the error that comes back, and the
// exact join records expected for the downloader target.
struct JoinCase {
    const char* name;
    std::function<std::vector<FakeChunk>()> chunks;
    std::function<void(const DownloadError&)> check_error;
    std::vector<std::string> records;  // the join's records, in order
};

}  // namespace

TEST(EngineAggregate, JoinGivesTheFirstFailureInIndexOrder) {
    // Shared by the second case's bodies. The case loop resets it before each case, because the
    // vector of cases is built only once.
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
             // Chunk 4 fails first in time. Chunk 1 waits for the flag that chunk 4 sets, then
             // returns its own I/O error.
             auto four = fail_after(0ms, DownloadError::network("four"));
             return std::vector<FakeChunk>{
                 ok_after(0ms),
                 [four_done](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                     while (!four_done->load()) {
                         platform::sleep_for(5ms);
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
             // Chunk 1 returns the cancelled error with no cancellation seen by the join. It still
             // comes before the network error of chunk 2, which is later in index order.
             return std::vector<FakeChunk>{ok_after(0ms),
                                           fail_after(0ms, DownloadError::cancelled()),
                                           fail_after(20ms, DownloadError::network("later index"))};
         },
         [](const DownloadError& e) { EXPECT_EQ(e, DownloadError::cancelled()); },
         {"chunk worker 0 joined: ok", "chunk worker 1 joined: cancelled",
          "chunk worker 2 joined: error Network error: later index"}},
    };
    // Each case gets its own capture, runtime and phase, so records and tasks from one case do not
    // leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        four_done->store(false);
        log::Capture capture;
        auto rt = make_runtime();
        ChunkPhase phase;
        auto chunks = c.chunks();
        phase.spawn(rt->handle(), chunks);
        // Every chunk is 1000 bytes with nothing resumed, so the total is 1000 times the number of
        // chunks.
        auto in = phase.inputs(std::vector<uint64_t>(chunks.size(), 0),
                               std::vector<uint64_t>(chunks.size(), 1000), 1000 * chunks.size());
        EXPECT_FALSE(aggregate_loop(in));
        // The second argument is false because no cancellation was observed. A chunk's failure,
        // including a cancelled result, then becomes the join's error.
        auto joined = join_chunk_workers(phase.handles, false);
        ASSERT_FALSE(joined.has_value());
        c.check_error(joined.error());
        EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "chunk worker "), c.records);
    }
}

TEST(EngineAggregate, PanickedChunkTaskBecomesOther) {
    log::Capture capture;
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(), {ok_after(0ms),
                               [](uint64_t, platform::Sender<ChunkReport>&) -> ChunkResult {
                                   throw std::runtime_error("kaboom");
                               },
                               ok_after(0ms)});
    auto in = phase.inputs({0, 0, 0}, {1, 1, 1}, 3);
    EXPECT_FALSE(aggregate_loop(in));
    // The bodies in this test send no reports, so nothing is published.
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
    // The log line carries the same detail as the error text, after its own prefix, so the two can
    // be matched up.
    EXPECT_EQ(failed[0], "chunk worker 1 join failed: " +
                             text.substr(std::string("chunk worker panicked: ").size()));
    EXPECT_EQ(level_of(capture, failed[0]), log::Level::Warn);
}

TEST(EngineAggregate, AbortedTaskWithoutObservedCancellationCountsAsPanicked) {
    auto rt = make_runtime();
    ChunkPhase phase;
    phase.spawn(rt->handle(), {wait_for_abort()});
    // Aborted before the loop runs, with no cancellation token triggered.
    phase.handles[0].abort();
    auto in = phase.inputs({0}, {1}, 1);
    EXPECT_FALSE(aggregate_loop(in));
    auto joined = join_chunk_workers(phase.handles, false);
    // Without an observed cancellation, the abort is reported like a panic: an Other error with
    // the panic prefix.
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(joined.error().message().starts_with("chunk worker panicked: "));
}

// ---------------------------------------------------------------------------------------------
// Assembly

TEST(EngineAssemble, JoinsPartsInOrderOverTheTargetAndRemovesThem) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A large part followed by parts of 10 and 1 bytes gives 2 500 011 bytes in total. This
    // matches total_bytes in the info file below.
    const std::vector<std::string> contents = {pattern_bytes(2'500'000, 1), "tenbytes!!", "z"};
    std::vector<fs::path> parts;
    for (size_t i = 0; i < contents.size(); ++i) {
        parts.push_back(dir / ("file.iso.part" + std::to_string(i)));
        write_file(parts.back(), contents[i]);
    }
    const fs::path info = dir / "file.iso.download_info";
    const fs::path target = dir / "file.iso";
    // The join is written over the download_info file, which then takes the target's place.
    write_file(info, "file=file.iso\nstatus=InProgress\ntotal_bytes=2500011\n");
    // An existing target is replaced by the joined file.
    write_file(target, "an older download");

    auto r = assemble_parts(info, parts, sizes_of(parts), target, CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(target), contents[0] + contents[1] + contents[2]);
    // The info file's name no longer exists once its content has become the target.
    EXPECT_FALSE(fs::exists(info));
    for (auto& p : parts) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
}

TEST(EngineAssemble, AfterTheJoinEveryPartNameIsGone) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path part = dir / "s.bin.part0";
    write_file(part, "whole");
    // Left by an earlier download that had five chunks.
    for (int i = 1; i < 5; ++i) {
        write_file(dir / ("s.bin.part" + std::to_string(i)), "stale");
    }
    write_file(dir / "s.bin.part5", "not a name of this download");
    auto r = assemble_parts(dir / "s.bin.download_info", {part}, {5}, dir / "s.bin",
                            CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(dir / "s.bin"), "whole");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(fs::exists(dir / ("s.bin.part" + std::to_string(i)))) << i;
    }
    // s.bin.part5 is outside the names removed and is expected to remain.
    EXPECT_TRUE(fs::exists(dir / "s.bin.part5"));
}

// A join that cannot be completed and put in place keeps every part for the next attempt.
TEST(EngineAssemble, FailedJoinOrRenameKeepsEveryPart) {
    struct Case {
        const char* name;
        std::vector<uint64_t> lengths;
        std::function<void(const fs::path& dir)> arrange;
        std::string text;  // empty: any
        const char* op;
        const char* file;  // the name in the folder that the error is about
    };
    // Both parts hold 4 bytes. Each case changes the expected lengths, or installs a file hook or
    // an obstacle, before the join runs.
    const Case cases[] = {
        {"a part shorter than its chunk",
         {4, 5},
         {},
         "part file {}/k.part1 holds 4 bytes, expected 5",
         "size",
         "k.part1"},
        {"a part longer than its chunk",
         {4, 3},
         {},
         "part file {}/k.part1 holds 4 bytes, expected 3",
         "size",
         "k.part1"},
        {"a part that grows during the join",
         {4, 4},
         [](const fs::path& dir) {
             // Shared so that the hook adds bytes only on the first write to the join.
             auto grown = std::make_shared<std::atomic<bool>>(false);
             platform::set_file_fault_for_testing(
                 [dir, grown](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                     // On the first write to the join, part1 grows by 4 bytes. The joined file
                     // then holds 4 + 8 = 12 bytes against the 8 expected, and the check on the
                     // joined size fails.
                     if (op == platform::FileOp::Write && path == dir / "k.download_info" &&
                         !grown->exchange(true)) {
                         std::ofstream(dir / "k.part1", std::ios::app) << "more";
                     }
                     // Returning nullopt injects no error, so the operation itself goes ahead.
                     return std::nullopt;
                 });
         },
         "joined file {}/k.download_info holds 12 bytes, expected 8",
         "size",
         "k.download_info"},
        {"the target is a folder",
         {4, 4},
         [](const fs::path& dir) { fs::create_directory(dir / "k"); },
         "",
         "rename",
         "k.download_info"},
        {"the flush fails",
         {4, 4},
         [](const fs::path&) {
             platform::set_file_fault_for_testing(
                 [](platform::FileOp op, const fs::path&) -> std::optional<int> {
                     // Makes every flush fail with EIO. Every other operation is left alone.
                     return op == platform::FileOp::Flush ? std::optional<int>(EIO) : std::nullopt;
                 });
         },
         "Input/output error (os error 5)",
         "flush",
         "k.download_info"},
        {"the rename fails",
         {4, 4},
         [](const fs::path&) {
             platform::set_file_fault_for_testing([](platform::FileOp op,
                                                     const fs::path&) -> std::optional<int> {
                 // Makes every rename fail with EROFS, so the join cannot be put in place.
                 return op == platform::FileOp::Rename ? std::optional<int>(EROFS) : std::nullopt;
             });
         },
         "Read-only file system (os error 30)",
         "rename",
         "k.download_info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::vector<fs::path> parts = {dir / "k.part0", dir / "k.part1"};
        write_file(parts[0], "abcd");
        write_file(parts[1], "efgh");
        if (c.arrange) {
            c.arrange(dir.path());
        }
        auto r = assemble_parts(dir / "k.download_info", parts, c.lengths, dir / "k",
                                CancellationToken{});
        // The hook is removed before any assertion can return from the test. The next case and
        // later tests therefore run without it.
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().is_cancelled());
        if (!c.text.empty()) {
            std::string expected = c.text;
            // Patterns hold {} where the temporary folder's path goes, because that path is known
            // only at run time.
            if (const auto at = expected.find("{}"); at != std::string::npos) {
                expected.replace(at, 2, dir.path().string());
            }
            EXPECT_EQ(r.error().text, expected);
        }
        EXPECT_EQ(r.error().op, c.op);
        EXPECT_EQ(r.error().path, dir / c.file);
        for (const auto& p : parts) {
            EXPECT_TRUE(fs::exists(p)) << p;
        }
        // With the folder case, k exists only as the folder the test made. In the other cases it
        // does not exist at all.
        EXPECT_FALSE(fs::is_regular_file(dir / "k"));
    }
}

TEST(EngineAssemble, OnePartIsAPlainCopy) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Three full buffers plus 17 bytes, so the copy also has to write a final partial buffer.
    const std::string content = pattern_bytes(3 * ASSEMBLE_BUFFER_SIZE + 17, 2);
    const fs::path part = dir / "one.bin.part0";
    write_file(part, content);
    auto r = assemble_parts(dir / "one.bin.download_info", {part}, {content.size()},
                            dir / "one.bin", CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(dir / "one.bin"), content);
    EXPECT_FALSE(fs::exists(part));
}

TEST(EngineAssemble, MissingPartFailsAndRemovesNothing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<fs::path> parts = {dir / "m.part0", dir / "m.part1", dir / "m.part2"};
    write_file(parts[0], "first");
    // m.part1 is never written, so one part in the middle is missing.
    write_file(parts[2], "third");
    write_file(dir / "m", "old target");

    auto r =
        assemble_parts(dir / "m.download_info", parts, {5, 5, 5}, dir / "m", CancellationToken{});
    ASSERT_FALSE(r.has_value());
    // The error carries ENOENT from the missing part.
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_TRUE(fs::exists(parts[0]));
    EXPECT_TRUE(fs::exists(parts[2]));
    EXPECT_EQ(read_file(dir / "m"), "old target");
    // The info file was never created. All parts are checked before the join starts writing.
    EXPECT_FALSE(fs::exists(dir / "m.download_info")) << "every part is checked before the join";
}

TEST(EngineAssemble, CancelledBeforeTheFirstPart) {
    log::Capture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir / "c.part0", "data");
    write_file(dir / "c.download_info", "info text");
    CancellationToken token;
    // Cancelled before the call, so the assembly stops at its first cancellation check.
    token.cancel();
    auto r = assemble_parts(dir / "c.download_info", {dir / "c.part0"}, {4}, dir / "c", token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(capture.messages(log::target::ASSEMBLE),
              (std::vector<std::string>{"assemble cancelled before opening next part file"}));
    EXPECT_TRUE(fs::exists(dir / "c.part0"));
    EXPECT_FALSE(fs::exists(dir / "c"));
    // The info file's old content is gone, so the file was recreated empty before the cancellation
    // check for the first part.
    EXPECT_EQ(read_file(dir / "c.download_info"), "");  // recreated before the first part
}

TEST(EngineAssemble, CancelWhileCopyingNamesThePartAndKeepsEverything) {
    log::Capture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<fs::path> parts = {dir / "p.part0", dir / "p.part1", dir / "p.part2"};
    const std::string xs(1000, 'x');
    write_file(parts[0], std::string(100, 'a'));
    write_file(parts[1], xs);
    write_file(parts[2], "last");

    // The third piece written to the output is the middle part's: the job waits there until the
    // test has cancelled.
    CancellationToken token;
    // The join is written to this file, so the hook counts writes to it.
    const fs::path info = dir / "p.download_info";
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> go_future = go.get_future().share();
    auto pieces = std::make_shared<std::atomic<int>>(0);
    // On the third write to the join, the hook signals the test and blocks until the test has
    // cancelled. The write then goes ahead.
    platform::set_file_fault_for_testing(
        [&, pieces](platform::FileOp op, const fs::path& path) -> std::optional<int> {
            if (op == platform::FileOp::Write && path == info && ++*pieces == 3) {
                reached.set_value();
                go_future.wait();
            }
            return std::nullopt;
        });
    // Runs on another thread, because the file hook blocks inside assemble_parts while the test
    // cancels.
    auto job = std::async(std::launch::async, [&] {
        return assemble_parts(info, parts, sizes_of(parts), dir / "p", token);
    });
    reached.get_future().wait();
    token.cancel();
    // Lets the blocked write finish after the token has been cancelled.
    go.set_value();
    auto r = job.get();
    // Cleared only after the job has returned, so no write of the job can block again.
    platform::set_file_fault_for_testing({});

    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(capture.messages(log::target::ASSEMBLE),
              (std::vector<std::string>{"assemble cancelled while copying " + parts[1].string()}));
    // The join holds all of part0 and all of part1 but nothing of part2. The cancellation was
    // noticed after the blocked write, before the last part was copied.
    EXPECT_EQ(read_file(info), std::string(100, 'a') + xs);
    for (auto& p : parts) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_FALSE(fs::exists(dir / "p"));
}

TEST(EngineAssemble, TargetOnAnotherDeviceIsCopiedThenTheJoinRemoved) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Needs a second file system that can hold the target, and is skipped when there is none.
    if (!fs::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    TempDir other("/dev/shm");
    ASSERT_TRUE(other.ok());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.path().c_str(), &b), 0);
    // Different st_dev values mean a plain rename cannot move the join onto the target, because
    // POSIX rename does not cross file systems.
    if (a.st_dev == b.st_dev) {
        GTEST_SKIP() << "the temporary folder and /dev/shm are on the same device";
    }
    const std::vector<fs::path> parts = {dir / "x.part0", dir / "x.part1"};
    const std::string first = pattern_bytes(1'500'000, 3);
    write_file(parts[0], first);
    write_file(parts[1], "tail");
    write_file(other / "x", "old");
    auto r = assemble_parts(dir / "x.download_info", parts, sizes_of(parts), other / "x",
                            CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // The join was copied onto the other device, replacing the old target.
    EXPECT_EQ(read_file(other / "x"), first + "tail");
    // Once copied, the join in the temporary folder is removed together with the parts.
    EXPECT_FALSE(fs::exists(dir / "x.download_info"));
    EXPECT_FALSE(fs::exists(parts[0]));
    EXPECT_FALSE(fs::exists(parts[1]));
}

// ---------------------------------------------------------------------------------------------
// Verification

namespace {

constexpr const char* MIB_SHA512 =
    "67dad569eefc986a3b2424f5516d5a0284bb53d7b52d75f5ed881a6830a95765"
    "ccc82bc48752fb693422579f11dc9a400561ec1885af9eeef703dbbd312d4fd0";
constexpr const char* MIB_SHA256 =
    "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769";
constexpr const char* EMPTY_SHA512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 1 MiB of bytes that count up and wrap every 251 values. The MIB_ digests are taken over this
// content.
std::string mib_content() {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

// Collects the speed field of each publication. During verification that field holds the
// percentage hashed so far.
std::vector<double> percentages(const StatusLog& log) {
    std::vector<double> out;
    for (auto& e : log.entries()) {
        out.push_back(e.status.speed);
    }
    return out;
}

}  // namespace

TEST(EngineVerify, DigestsAndStatusesByAlgorithmName) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir / "mib", mib_content());
    write_file(dir / "empty", "");
    struct Case {
        const char* file;
        const char* algorithm;
        const char* digest;
        std::vector<double> statuses;
    };
    // A 1 MiB file is expected to be published at each quarter. An empty file gets no publication
    // at all.
    const std::vector<double> quarters = {25, 50, 75, 100};
    const std::vector<Case> cases = {
        {"mib", "sha512", MIB_SHA512, quarters}, {"mib", "sha256", MIB_SHA256, quarters},
        {"mib", "SHA512", MIB_SHA256, quarters}, {"mib", "md5", MIB_SHA256, quarters},
        {"empty", "sha512", EMPTY_SHA512, {}},   {"empty", "sha384", EMPTY_SHA256, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.algorithm);
        StatusChannel ch;
        // The last two arguments are the byte counts to show while verifying. The test expects
        // them unchanged in every status.
        auto r = verify_file_hash(dir / c.file, CancellationToken{}, c.algorithm, ch.tx(),
                                  ch.repaint, 1'048'576, 2'000'000);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, c.digest);
        EXPECT_EQ(percentages(*ch.log), c.statuses);
        for (auto& e : ch.log->entries()) {
            DownloadStatus expected;
            expected.phase = DownloadPhase::verifying();
            expected.downloaded = 1'048'576;
            expected.total = 2'000'000;
            // Only the percentage changes between publications. Phase, downloaded and total stay
            // fixed.
            expected.speed = e.status.speed;
            EXPECT_EQ(e.status, expected);
        }
    }
}

TEST(EngineVerify, CancelWhileHashing) {
    log::Capture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir / "mib", mib_content());
    StatusChannel ch;
    CancellationToken token;
    // The first publication cancels the token, so the hash stops before it reaches the next
    // quarter.
    ch.log->on_repaint = [token](const DownloadStatus&) { token.cancel(); };
    auto r = verify_file_hash(dir / "mib", token, "sha512", ch.tx(), ch.repaint, 1, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text, "cancelled");
    // Only the 25% publication was made before the cancellation took effect.
    EXPECT_EQ(percentages(*ch.log), std::vector<double>{25});
    EXPECT_EQ(capture.messages(log::target::VERIFY),
              std::vector<std::string>{"hash verification cancelled"});
    EXPECT_EQ(level_of(capture, "hash verification cancelled"), log::Level::Warn);
}

TEST(EngineVerify, MissingFileAndPanickedJob) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    StatusChannel ch;
    // Hashing a missing file fails with ENOENT before any publication.
    auto r =
        verify_file_hash(dir / "absent", CancellationToken{}, "sha256", ch.tx(), ch.repaint, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_EQ(ch.log->count(), 0u);

    // A join failure of kind Panicked turns into an Other error. Its text is prefixed, followed by
    // the join's message.
    const platform::JoinError panic{platform::JoinError::Kind::Panicked, "task 9 panicked"};
    EXPECT_EQ(verify_panic_error(panic),
              DownloadError::other("hash verification thread panicked: task 9 panicked"));
}

// ---------------------------------------------------------------------------------------------
// Waiting between attempts

TEST(EngineRetry, SleepOrCancel) {
    CancellationToken already;
    already.cancel();
    // An already cancelled token returns the cancelled error, so the 60-second wait does not run.
    EXPECT_EQ(sleep_or_cancel(60s, already), std::unexpected(DownloadError::cancelled()));

    // An uncancelled short wait ends normally.
    EXPECT_TRUE(sleep_or_cancel(10ms, CancellationToken{}).has_value());

    CancellationToken token;
    // The token copy cancels the same state as token, 50 ms after the wait begins.
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto start = Clock::now();
    auto r = sleep_or_cancel(600s, token);
    canceller.join();
    EXPECT_EQ(r, std::unexpected(DownloadError::cancelled()));
    // The 600-second wait ended well before 60 s, so the cancellation cut it short.
    EXPECT_LT(Clock::now() - start, 60s);
}

TEST(EngineRetry, RetrySecondCanBeSetForTesting) {
    EXPECT_EQ(retry_second(), 1000ms);
    set_retry_second_for_testing(5ms);
    EXPECT_EQ(retry_second(), 5ms);
    // The default of 1000 ms is put back so that later tests see the normal value.
    set_retry_second_for_testing(1000ms);
}
