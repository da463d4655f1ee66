// Whole downloads against hostile mirrors and planted output folders: Done must mean the right
// bytes, and nothing outside the output folder may be touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/files.hpp"
#include "downloader/target_lock.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zelvora::test::engine_names;

constexpr const char* NAME = "f.bin";

size_t count_phase(const std::vector<DownloadStatus>& statuses, PhaseKind kind) {
    return static_cast<size_t>(std::count_if(statuses.begin(), statuses.end(),
                                             [&](const auto& s) { return s.phase.kind == kind; }));
}

class IntegrityTest : public DownloadFixture {
  protected:
    IntegrityTest() : DownloadFixture("integrity", NAME, "/f.bin") {}

    void TearDown() override {
        platform::set_file_fault_for_testing({});
        DownloadFixture::TearDown();
    }

    // The new download of a Restart.
    void start_restart() { start_in(dir_.path(), record(), DownloadMethod::Http, true); }

    fs::path in_dir(std::string_view suffix) const {
        return dir_ / (std::string(NAME) + std::string(suffix));
    }

    TempDir outside_{"outside"};
};

// Symbolic links and FIFOs planted under the download's own names: nothing outside the folder is
// written or created, no run hangs, and none ends Done. The error names the planted path.
TEST_F(IntegrityTest, PlantedLinksAndFifosAreRefused) {
    const FileContent content = FileContent::generated(300'000, 1);
    mirror_.add_file("/f.bin", content);
    const fs::path victim = outside_ / "victim";
    const fs::path dangling = outside_ / "created-outside";
    struct Case {
        const char* name;
        const char* suffix;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"part file links to a file outside", ".part0",
         [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"dangling part file link", ".part0",
         [&](const fs::path& p) { fs::create_symlink(dangling, p); }},
        {"information file links to a file outside", ".download_info",
         [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"part file is a FIFO", ".part2", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"information file is a FIFO", ".download_info",
         [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"lock file links to a file outside", ".download_lock",
         [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"lock file is a FIFO", ".download_lock",
         [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"lock file is a folder", ".download_lock",
         [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        fs::remove(dangling);
        write_whole_file(victim, "precious");
        const fs::path planted = in_dir(c.suffix);
        c.plant(planted);

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Done), 0u);
        EXPECT_NE(statuses.back().message.value_or("").find(planted.string()), std::string::npos)
            << statuses.back().message.value_or("");
        EXPECT_TRUE(read_whole_file(victim) == "precious") << "the file outside was written";
        EXPECT_FALSE(fs::exists(dangling));
        EXPECT_FALSE(fs::exists(dir_ / NAME));
    }
}

// Answers that are not the asked range are refused before a byte is written: the download
// retries and ends with the exact file.
TEST_F(IntegrityTest, ChunkAnswersThatAreNotTheRangeAreRefused) {
    const FileContent content = FileContent::generated(1'000'035, 2);
    mirror_.add_file("/f.bin", content);
    Fault html;
    html.status = 200;
    html.body = "<html><body>Service paused</body></html>\n\n\n\n\n\n\n\n\n";
    Fault shifted;
    shifted.body = content.slice(0, 200'007);
    shifted.headers = {header_set("Content-Range", "bytes 0-200006/1000035")};
    Fault moved;
    moved.status = 302;
    moved.body = "<html>moved</html>";
    Fault no_content;
    no_content.status = 204;
    no_content.body = "";
    Fault mangled;
    mangled.headers = {header_set("Content-Range", "bytes 200007-/1000035")};
    struct Case {
        const char* name;
        Fault fault;
        const char* range;
    };
    const Case cases[] = {
        {"a short page with status 200", html, "bytes=0-200006"},
        {"a 206 for another range", shifted, "bytes=200007-400013"},
        {"a 302 without Location", moved, "bytes=0-200006"},
        {"a 204", no_content, "bytes=400014-600020"},
        {"a 206 whose Content-Range is not well formed", mangled, "bytes=200007-400013"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.add_fault("/f.bin", c.fault, gets(c.range, 1));

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Retrying), 1u) << "the refused answer failed";
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes()) << "wrong bytes";
    }
}

// A 200 without a length (chunked, or ended by closing the connection) that ends before the
// chunk's last byte is a proxy's or portal's page, not the range: nothing of it may stay for a
// later attempt to resume after. Done means the exact file; otherwise no file of the final name.
TEST_F(IntegrityTest, WholeFileAnswerOfUnknownLengthThatEndsEarlyLeavesNothingBehind) {
    const FileContent content = FileContent::generated(1'000'035, 9);
    mirror_.add_file("/f.bin", content);
    const std::string page = "<html><body>Sign in to use this network</body></html>\n";
    Fault chunked;
    chunked.status = 200;
    chunked.body = page;
    chunked.chunked = true;
    Fault close_delimited;
    close_delimited.status = 200;
    close_delimited.body = page;
    close_delimited.headers = {header_removed("Content-Length")};
    struct Case {
        const char* name;
        Fault fault;
        std::optional<size_t> times;  // none: every such request
    };
    const Case cases[] = {
        {"chunked page once", chunked, 1},
        {"close-delimited page once", close_delimited, 1},
        {"chunked page always", chunked, std::nullopt},
        {"close-delimited page always", close_delimited, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.add_fault("/f.bin", c.fault, gets("bytes=0-200006", c.times));

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        if (c.times) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
            EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes()) << "wrong bytes";
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
        EXPECT_EQ(statuses.back().message, "Network error: error decoding response body");
        EXPECT_EQ(count_phase(statuses, PhaseKind::Done), 0u);
        EXPECT_FALSE(fs::exists(dir_ / NAME));
        EXPECT_EQ(fs::file_size(in_dir(".part0")), 0u);
    }
}

// A HEAD or range probe that understates the size (a stale cache) while every 206 names the true
// total: the answers contradict the plan, so no Done with a short file, and the error names both.
TEST_F(IntegrityTest, PlanThatTheMirrorsPartialAnswersContradictIsRefused) {
    constexpr uint64_t SIZE = 1'000'035;
    mirror_.add_file("/f.bin", FileContent::generated(SIZE, 10));
    const auto head_says = [](uint64_t size) {
        Fault f;
        f.headers = {header_set("Content-Length", std::to_string(size))};
        return f;
    };
    const auto probe_says = [](uint64_t size) {
        Fault f;
        f.headers = {header_set("Content-Range", fmt::format("bytes 0-0/{}", size))};
        return f;
    };
    Fault head_without_ranges;
    head_without_ranges.headers = {header_removed("Accept-Ranges")};
    struct Case {
        const char* name;
        Fault head;
        std::optional<Fault> probe;
        uint64_t planned;
    };
    const Case cases[] = {
        {"HEAD says half", head_says(SIZE / 2), std::nullopt, SIZE / 2},
        {"HEAD says one byte less", head_says(SIZE - 1), std::nullopt, SIZE - 1},
        {"range probe says half", head_without_ranges, probe_says(SIZE / 2), SIZE / 2},
        {"range probe says one byte less", head_without_ranges, probe_says(SIZE - 1), SIZE - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.add_fault("/f.bin", c.head, requests_of("HEAD"));
        if (c.probe) {
            mirror_.add_fault("/f.bin", *c.probe, gets("bytes=0-0"));
        }

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front().total, c.planned) << "the probe's size was planned";
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Done), 0u);
        EXPECT_FALSE(fs::exists(dir_ / NAME));
        const std::string message = statuses.back().message.value_or("");
        EXPECT_NE(message.find(fmt::format("a file of {} bytes where {} bytes were planned", SIZE,
                                           c.planned)),
                  std::string::npos)
            << message;
    }
}

// Part files are resumed only when the information file left beside them names this download;
// one that cannot be read as such keeps them.
TEST_F(IntegrityTest, PartFilesOfAnotherDownloadAreNotResumed) {
    const FileContent old_file = FileContent::generated(100'000, 3);
    const FileContent content = FileContent::generated(100'500, 4);
    mirror_.add_file("/f.bin", content);
    struct Case {
        const char* name;
        std::string info;
        const FileContent& parts_from;
        bool resumed;
    };
    const Case cases[] = {
        {"another size", "file=f.bin\nstatus=InProgress\ntotal_bytes=100000\n", old_file, false},
        {"another file name", "file=old/f.bin\nstatus=InProgress\ntotal_bytes=100500\n", old_file,
         false},
        {"this download", "file=f.bin\nstatus=InProgress\ntotal_bytes=100500\n", content, true},
        {"a partial join", content.slice(0, 30'000), content, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_requests();
        // Every part holds the first half of its chunk in the new plan.
        const auto plan = downloader::plan_chunk_ranges(content.size(), 5);
        for (size_t i = 0; i < plan.size(); ++i) {
            write_whole_file(in_dir(fmt::format(".part{}", i)),
                             c.parts_from.slice(plan[i].start, plan[i].length() / 2));
        }
        write_whole_file(in_dir(".download_info"), c.info);
        test::LogCapture capture;

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes()) << "wrong bytes";
        EXPECT_EQ(statuses.front().downloaded, c.resumed ? content.size() / 2 : 0u);
        const auto records = capture.records();
        const bool warned =
            std::any_of(records.begin(), records.end(), [](const test::LogRecord& r) {
                return r.level == log::Level::Warn && r.message.starts_with("removing part files");
            });
        EXPECT_EQ(warned, !c.resumed);
        EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});
    }
}

// A mirror that stopped serving ranges: one chunk this time, and the parts that the earlier
// five-chunk attempt left behind go with the join.
TEST_F(IntegrityTest, NoPartNameOutlivesTheJoin) {
    const FileContent content = FileContent::generated(50'000, 5);
    mirror_.add_file("/f.bin", content);
    Fault no_ranges;
    no_ranges.ignore_range = true;
    no_ranges.headers = {header_removed("Accept-Ranges")};
    mirror_.add_fault("/f.bin", no_ranges);
    for (int i = 1; i < 5; ++i) {
        write_whole_file(in_dir(fmt::format(".part{}", i)), "from the earlier attempt");
    }
    const auto statuses = download();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});
}

// A full disk, a read-only file system or a missing permission cannot be mended by a retry: the
// download ends after the first attempt, even though bytes had arrived.
TEST_F(IntegrityTest, ErrorsARetryCannotMendEndTheDownloadAtOnce) {
    const FileContent content = FileContent::generated(2'000'000, 6);
    mirror_.add_file("/f.bin", content);
    struct Case {
        const char* name;
        platform::FileOp op;
        int err;
        const char* op_name;
    };
    const Case cases[] = {
        {"no space", platform::FileOp::Write, ENOSPC, "write"},
        {"quota", platform::FileOp::Write, EDQUOT, "write"},
        {"read-only", platform::FileOp::Open, EROFS, "open"},
        {"no permission", platform::FileOp::Open, EACCES, "open"},
        {"not permitted", platform::FileOp::Open, EPERM, "open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_requests();
        platform::set_file_fault_for_testing(
            [c](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                if (op == c.op && path.string().find(".part") != std::string::npos) {
                    return c.err;
                }
                return std::nullopt;
            });
        test::LogCapture capture;
        const auto statuses = download();
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
        const std::string text = platform::IoError::from_errno(c.err).text;
        EXPECT_EQ(statuses.back().message, "I/O error: " + text);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Retrying), 0u);
        // The shown text cannot say which file failed; the log does.
        const std::string named = fmt::format("file operation failed  op={}  path={}.part",
                                              c.op_name, (dir_ / NAME).string());
        const auto messages = capture.messages(log::target::DOWNLOADER);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with(named) && m.ends_with("  err: " + text);
        })) << named;
    }
}

// The folder is the user's to make: a download into one that is gone asks the mirror nothing.
TEST_F(IntegrityTest, AMissingOutputFolderEndsTheDownloadAtOnce) {
    mirror_.add_file("/f.bin", FileContent::generated(1000, 9));
    const fs::path gone = dir_ / "gone";
    start_in(gone, record());
    const auto statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(count_phase(statuses, PhaseKind::Retrying), 0u);
    EXPECT_TRUE(mirror_.requests_for("/f.bin").empty());
    EXPECT_FALSE(fs::exists(gone));
}

// An interrupted system call that reaches an engine job is a failure to retry, not the user's
// cancel: only the job's own answer to the token means cancelled.
TEST_F(IntegrityTest, AnInterruptedCallIsAFailureNotACancel) {
    const FileContent content = FileContent::generated(300'000, 8);
    mirror_.add_file("/f.bin", content);
    struct Case {
        const char* name;
        platform::FileOp op;
        std::string suffix;
        int matching_call;  // the one that fails, from 1
        const char* message;
    };
    const Case cases[] = {
        {"assembly copy", platform::FileOp::Copy, ".download_info", 1,
         "File assembly failed: Interrupted system call (os error 4)"},
        {"verification open", platform::FileOp::Open, "", 1,
         "I/O error: Interrupted system call (os error 4)"},
        {"part file write", platform::FileOp::Write, ".part0", 1,
         "I/O error: Interrupted system call (os error 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        const fs::path failing = in_dir(c.suffix);
        auto calls = std::make_shared<std::atomic<int>>(0);
        platform::set_file_fault_for_testing(
            [c, failing, calls](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                if (op == c.op && path == failing && ++*calls == c.matching_call) {
                    return EINTR;
                }
                return std::nullopt;
            });
        api::ZelvoraDownload rec = record();
        rec.hash_sha256 = content.sha256_hex();
        const auto statuses = download(rec);
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(statuses.empty());
        EXPECT_GE(calls->load(), c.matching_call);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Cancelled), 0u);
        const auto retrying = std::find_if(statuses.begin(), statuses.end(), [](const auto& s) {
            return s.phase.kind == PhaseKind::Retrying;
        });
        ASSERT_NE(retrying, statuses.end());
        EXPECT_EQ(retrying->message, c.message);
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
    }
}

// One download of a target at a time. In one process a second start waits, cancellably, until
// the first task has ended; another process's download is refused at once. No lock file stays.
TEST_F(IntegrityTest, OneDownloadOfATargetAtATime) {
    test::LogCapture capture;
    const auto tasks_started = [&] {
        const auto messages = capture.messages(log::target::DOWNLOADER);
        return std::count(messages.begin(), messages.end(), "download task started");
    };
    const FileContent content = FileContent::generated(200'000, 7);
    mirror_.add_file("/f.bin", content);
    // The first download's chunks take seconds; the later ones are served at full speed.
    Fault slow;
    slow.rate_bytes_per_sec = 10'000;
    mirror_.add_fault("/f.bin", slow, gets({}, 5));

    const RecordedDownload first(runtime_->handle(), record(), dir_.path());
    ASSERT_TRUE(mirror_.wait_for_requests(6));

    // Waiting behind the first, and cancelled there.
    start(record());
    handle().cancel();
    auto statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Cancelled);
    EXPECT_FALSE(first.handle().status_rx.is_closed()) << "the first download still runs";

    // Waiting behind the first until it is cancelled, then downloading.
    start(record());
    // The task's first record comes just before it waits for its turn.
    ASSERT_TRUE(wait_until([&] { return tasks_started() == 3; }));
    EXPECT_EQ(mirror_.requests().size(), 6u) << "the second download waited";
    first.handle().cancel();
    statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    EXPECT_TRUE(first.handle().status_rx.is_closed());
    EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});

    // Another process holds the target: refused at once, nothing sent, its lock file left alone.
    mirror_.clear_requests();
    const fs::path lock_path = in_dir(".download_lock");
    auto held = platform::open_file(lock_path, platform::OpenMode::CreateKeep);
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(held->try_lock_exclusive(), platform::LockOutcome::Locked);
    statuses = download();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, "Another download of this file into this folder is running");
    EXPECT_EQ(count_phase(statuses, PhaseKind::Retrying), 0u);
    EXPECT_TRUE(mirror_.requests().empty());
    EXPECT_TRUE(fs::exists(lock_path));
}

// A restart while the old task still winds down: the cancelled task may create a part file after
// the restart removed them, and the new download must not start from it.
TEST_F(IntegrityTest, RestartWhileTheOldTaskWindsDownStartsFromNothing) {
    const FileContent content = FileContent::generated(200'000, 8);
    mirror_.add_file("/f.bin", content);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool watching = false;
        std::optional<bool> part_seen;  // part0 existed when the new task wrote its information
    };
    auto gate = std::make_shared<Gate>();
    const fs::path part0 = in_dir(".part0");
    platform::set_file_fault_for_testing(
        [gate, part0](platform::FileOp op, const fs::path& path) -> std::optional<int> {
            if (op != platform::FileOp::Open) {
                return std::nullopt;
            }
            std::unique_lock lock(gate->mutex);
            if (path == part0 && !gate->entered) {
                gate->entered = true;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->released; });
            } else if (gate->watching && !gate->part_seen &&
                       path.string().ends_with(".download_info")) {
                gate->part_seen = fs::exists(part0);
            }
            return std::nullopt;
        });

    const RecordedDownload old_task(runtime_->handle(), record(), dir_.path());
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
    }

    // What Restart does: cancel, then start the new download, which removes the part files.
    old_task.handle().cancel();
    start_restart();
    EXPECT_FALSE(wait_until([&] { return old_task.handle().status_rx.is_closed(); }, 300ms))
        << "the old task ended while its part file was still being opened";
    {
        std::lock_guard lock(gate->mutex);
        gate->watching = true;
        gate->released = true;
    }
    gate->changed.notify_all();

    const auto statuses = finish();
    platform::set_file_fault_for_testing({});
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    EXPECT_TRUE(old_task.handle().status_rx.is_closed());
    EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});
    std::lock_guard lock(gate->mutex);
    ASSERT_TRUE(gate->part_seen.has_value());
    EXPECT_FALSE(*gate->part_seen) << "the new download found a part file of the old task";
}

// A file system that gives no advisory lock (some network mounts): the download goes on with this
// process's own exclusion and says so once; it leaves no lock file behind.
TEST_F(IntegrityTest, ALockTheFileSystemCannotGiveIsNoRefusal) {
    const FileContent content = FileContent::generated(100'000, 9);
    mirror_.add_file("/f.bin", content);
    for (const int err : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(err);
        fs::remove(dir_ / NAME);
        platform::set_file_fault_for_testing(
            [err](platform::FileOp op, const fs::path&) -> std::optional<int> {
                return op == platform::FileOp::Lock ? std::optional<int>(err) : std::nullopt;
            });
        test::LogCapture capture;
        const auto statuses = download();
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
            << statuses.back().message.value_or("");
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
        EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});
        std::vector<std::string> warns;
        for (const auto& r : capture.records()) {
            if (r.level == log::Level::Warn) {
                warns.push_back(r.message);
            }
        }
        EXPECT_EQ(warns,
                  std::vector<std::string>{"the file system gives no lock for " +
                                           in_dir(".download_lock").string() +
                                           "; only downloads of this program are kept apart"});
    }
}

// In one process the holders of a target take their turns in the order the turns were queued,
// whichever thread gets to wait first: a clean-up queued behind a cancelled download comes before
// a download started after it.
TEST_F(IntegrityTest, TurnsAreTakenInTheOrderTheyWereQueued) {
    using downloader::TargetTurn;
    const platform::CancellationToken never;
    auto first = downloader::hold_target(TargetTurn(dir_.path(), NAME), never);
    ASSERT_TRUE(first.has_value());
    TargetTurn second(dir_.path(), NAME);
    TargetTurn third(dir_.path(), NAME);

    std::mutex mutex;
    std::vector<int> order;
    const auto take = [&](TargetTurn turn, int which) {
        return runtime_->handle().spawn([&, which, turn = std::move(turn)]() mutable {
            auto held = downloader::hold_target(std::move(turn), never);
            std::lock_guard lock(mutex);
            order.push_back(held ? which : -which);
        });
    };
    auto third_task = take(std::move(third), 3);
    auto second_task = take(std::move(second), 2);
    { auto released = std::move(*first); }
    ASSERT_TRUE(second_task.join());
    ASSERT_TRUE(third_task.join());
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{});
}

}  // namespace
