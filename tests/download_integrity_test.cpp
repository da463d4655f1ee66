// Whole downloads against hostile mirrors and planted output folders: Done must mean the right
// bytes, and nothing outside the output folder may be touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
#include "support/lock_holder.hpp"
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
        log::detail::set_record_observer(nullptr);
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

// A mirror that does not serve byte ranges: HEAD without Accept-Ranges, every GET answered with
// 200 and the whole file.
void serve_without_ranges(TestMirror& mirror, const std::string& path) {
    Fault head;
    head.headers = {header_removed("Accept-Ranges")};
    mirror.add_fault(path, head, requests_of("HEAD"));
    Fault whole;
    whole.ignore_range = true;
    mirror.add_fault(path, whole, gets());
}

// The next `times` chunk requests (every GET but the range probe).
When chunk_requests(std::optional<size_t> times = {}) {
    When when = gets({}, times);
    when.predicate = [](const RecordedRequest& r) { return r.range != "bytes=0-0"; };
    return when;
}

Fault page_of_unknown_length(std::string page, bool chunked) {
    Fault f;
    f.status = 200;
    f.ignore_range = true;
    f.body = std::move(page);
    f.chunked = chunked;
    if (!chunked) {
        f.headers = {header_removed("Content-Length")};
    }
    return f;
}

// A 200 without a length (chunked, or ended by closing the connection) may be a proxy's or a
// portal's page rather than the file. Done means the exact file; otherwise no file of the final
// name. A chunk of several never takes such an answer; the chunk of a mirror without ranges keeps
// what it brought only as long as later answers agree with it.
TEST_F(IntegrityTest, PagesOfUnknownLengthNeverEndDoneAsTheFile) {
    const std::string page = "<html><body>Sign in to use this network</body></html>\n";
    std::string long_page;
    while (long_page.size() < 300'000) {
        long_page += page;
    }
    struct Case {
        const char* name;
        uint64_t size;
        bool ranges;
        Fault fault;
        std::optional<size_t> times;  // none: every chunk request
        std::string failure;          // empty: Done with the exact file
    };
    const std::string refused_for_chunk_0 = fmt::format(
        "Network error: refused whole-file answer of unknown length to the range "
        "bytes=0-200006 for url ({})",
        mirror_.url("/f.bin"));
    const std::string broke_off = "Network error: error decoding response body";
    const Case cases[] = {
        {"chunked page once", 1'000'035, true, page_of_unknown_length(page, true), 1, ""},
        {"close-delimited page once", 1'000'035, true, page_of_unknown_length(page, false), 1, ""},
        // Transfer-Encoding frames the body; a Content-Length beside it says nothing.
        {"chunked page with the file's Content-Length once", 1'000'035, true,
         [&] {
             Fault f = page_of_unknown_length(page, true);
             f.headers = {header_set("Content-Length", "1000035")};
             return f;
         }(),
         1, ""},
        {"chunked page always", 1'000'035, true, page_of_unknown_length(page, true), std::nullopt,
         refused_for_chunk_0},
        {"a 300 kB page always", 1'000'035, true, page_of_unknown_length(long_page, false),
         std::nullopt, refused_for_chunk_0},
        {"a 300 kB page once, without ranges", 1'000'035, false,
         page_of_unknown_length(long_page, true), 1, ""},
        {"a short page once, without ranges", 1'000'035, false, page_of_unknown_length(page, false),
         1, ""},
        {"a short page always, without ranges", 1'000'035, false,
         page_of_unknown_length(page, false), std::nullopt, broke_off},
        {"a page longer than the file, without ranges", 5'000, false,
         page_of_unknown_length(long_page.substr(0, 6'000), true), std::nullopt,
         fmt::format("Network error: refused whole-file answer longer than the planned 5000 "
                     "bytes for url ({})",
                     mirror_.url("/f.bin"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        const FileContent content = FileContent::generated(c.size, 9);
        mirror_.add_file("/f.bin", content);
        mirror_.clear_faults();
        if (!c.ranges) {
            serve_without_ranges(mirror_, "/f.bin");
        }
        When when = c.ranges ? gets("bytes=0-200006", c.times) : chunk_requests(c.times);
        mirror_.add_fault("/f.bin", c.fault, when);

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        if (c.failure.empty()) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
                << statuses.back().message.value_or("");
            EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes()) << "wrong bytes";
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
        EXPECT_EQ(statuses.back().message, c.failure);
        EXPECT_EQ(count_phase(statuses, PhaseKind::Done), 0u);
        EXPECT_FALSE(fs::exists(dir_ / NAME));
    }
}

// Over a link that breaks, each whole-file answer of a mirror without ranges brings a little more
// of the file: every attempt keeps it and asks on from there, and the download ends with the
// exact file, whether the answers are chunked or ended by closing the connection.
TEST_F(IntegrityTest, WholeFileAnswersThatBreakOffAreResumedFromWhatArrived) {
    const FileContent content = FileContent::generated(1'000'035, 11);
    mirror_.add_file("/f.bin", content);
    const std::vector<uint64_t> breaks = {180'000, 360'000, 540'000, 720'000, 900'000};
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "close-delimited");
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.clear_requests();
        serve_without_ranges(mirror_, "/f.bin");
        mirror_.add_fault("/f.bin", page_of_unknown_length(content.bytes(), chunked),
                          chunk_requests());
        // The newest fault applies first.
        for (auto cut = breaks.rbegin(); cut != breaks.rend(); ++cut) {
            Fault broken = page_of_unknown_length(content.bytes(), chunked);
            broken.cut_after = *cut;
            mirror_.add_fault("/f.bin", broken, chunk_requests(1));
        }

        const auto statuses = download();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
            << statuses.back().message.value_or("");
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes()) << "wrong bytes";
        std::vector<std::string> asked;
        for (const auto& r : mirror_.requests()) {
            if (r.method == "GET" && r.range != "bytes=0-0") {
                asked.push_back(r.range.value_or(""));
            }
        }
        std::vector<std::string> expected = {"bytes=0-1000034"};
        for (const uint64_t cut : breaks) {
            expected.push_back(fmt::format("bytes={}-1000034", cut));
        }
        EXPECT_EQ(asked, expected) << "every attempt resumes where the previous one broke off";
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
    Fault half_without_ranges = head_says(SIZE / 2);
    half_without_ranges.headers.push_back(header_removed("Accept-Ranges"));
    Fault chunked_whole;
    chunked_whole.ignore_range = true;
    chunked_whole.chunked = true;
    const auto contradicts = [size = SIZE](uint64_t planned) {
        return fmt::format("a file of {} bytes where {} bytes were planned", size, planned);
    };
    struct Case {
        const char* name;
        Fault head;
        std::optional<Fault> probe;
        std::optional<Fault> chunks;
        uint64_t planned;
        std::string text;  // in the final message
    };
    const Case cases[] = {
        {"HEAD says half", head_says(SIZE / 2), std::nullopt, std::nullopt, SIZE / 2,
         contradicts(SIZE / 2)},
        {"HEAD says one byte less", head_says(SIZE - 1), std::nullopt, std::nullopt, SIZE - 1,
         contradicts(SIZE - 1)},
        {"range probe says half", head_without_ranges, probe_says(SIZE / 2), std::nullopt, SIZE / 2,
         contradicts(SIZE / 2)},
        {"range probe says one byte less", head_without_ranges, probe_says(SIZE - 1), std::nullopt,
         SIZE - 1, contradicts(SIZE - 1)},
        // Answers of unknown length cannot contradict the plan by their head.
        {"HEAD says half, every GET is answered chunked", head_says(SIZE / 2), std::nullopt,
         chunked_whole, SIZE / 2, "refused whole-file answer of unknown length"},
        {"HEAD says half without ranges, every GET is answered chunked", half_without_ranges,
         std::nullopt, chunked_whole, SIZE / 2,
         fmt::format("refused whole-file answer longer than the planned {} bytes", SIZE / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.add_fault("/f.bin", c.head, requests_of("HEAD"));
        if (c.chunks) {
            mirror_.add_fault("/f.bin", *c.chunks, gets());
        }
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
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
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
        {"another, long file name",
         "file=" + std::string(200, 'd') + "/f.bin\nstatus=InProgress\ntotal_bytes=100500\n",
         old_file, false},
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

// No other program can hold the target where the file system gives no advisory lock (some network
// mounts) or where no lock file exists and none can be made (no free inode, no quota left, a
// read-only folder, a name too long for the lock file's suffix): the download goes on with this
// process's own exclusion and says so once, and leaves no lock file behind. A lock file that exists
// but cannot be opened may be another program's, and a folder this user may not write to may be
// another user's: those are refused before anything is sent.
TEST_F(IntegrityTest, ALockTheFileSystemCannotGiveIsNoRefusal) {
    const FileContent content = FileContent::generated(100'000, 9);
    mirror_.add_file("/f.bin", content);
    const fs::path lock = in_dir(".download_lock");
    const std::string apart = "; only downloads of this program are kept apart";
    const auto no_lock_file = [&](int err) {
        return "no lock file can be made at " + lock.string() + ": " +
               platform::IoError::from_errno(err).text + apart;
    };
    struct Case {
        platform::FileOp op;
        int err;
        bool lock_file_there;
        std::string warn;                    // when the download goes on
        std::optional<std::string> refusal;  // when it does not
    };
    const std::vector<Case> cases = {
        {platform::FileOp::Lock,
         ENOLCK,
         false,
         "the file system gives no lock for " + lock.string() + apart,
         {}},
        {platform::FileOp::Lock,
         EOPNOTSUPP,
         false,
         "the file system gives no lock for " + lock.string() + apart,
         {}},
        {platform::FileOp::Open, ENOSPC, false, no_lock_file(ENOSPC), {}},
        {platform::FileOp::Open, EDQUOT, false, no_lock_file(EDQUOT), {}},
        {platform::FileOp::Open, EROFS, false, no_lock_file(EROFS), {}},
        {platform::FileOp::Open, EROFS, true, "", "I/O error: Read-only file system (os error 30)"},
        {platform::FileOp::Open, EACCES, false, "", "I/O error: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::strerror(c.err) << (c.lock_file_there ? ", lock file there" : ""));
        fs::remove(dir_ / NAME);
        if (c.lock_file_there) {
            write_whole_file(lock, "");
        }
        mirror_.clear_requests();
        platform::set_file_fault_for_testing(
            [c, lock](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                return op == c.op && path == lock ? std::optional<int>(c.err) : std::nullopt;
            });
        test::LogCapture capture;
        const auto statuses = download();
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(statuses.empty());
        std::vector<std::string> warns;
        for (const auto& r : capture.records()) {
            if (r.level == log::Level::Warn) {
                warns.push_back(r.message);
            }
        }
        if (c.refusal) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
            EXPECT_EQ(statuses.back().message, *c.refusal);
            EXPECT_TRUE(mirror_.requests().empty());
            EXPECT_EQ(fs::exists(lock), c.lock_file_there);
            fs::remove(lock);
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
            << statuses.back().message.value_or("");
        EXPECT_TRUE(read_whole_file(dir_ / NAME) == content.bytes());
        EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{NAME});
        EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    }

    // N + ".download_lock" is too long a name where N + ".part4" is not.
    const std::string longest(fs::path::string_type::size_type{255} - 6, 'n');
    const platform::CancellationToken never;
    auto held = downloader::hold_target(downloader::TargetTurn(dir_.path(), longest), never);
    EXPECT_TRUE(held.has_value()) << held.error().message();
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

// In one program a target is the same whichever way its folder is spelt: a holder that spells it
// otherwise queues behind the first one (and, cancelled, ends its wait there) rather than meeting
// the first one's lock as another program's.
TEST_F(IntegrityTest, EverySpellingOfTheFolderIsOneTarget) {
    using downloader::TargetTurn;
    const platform::CancellationToken never;
    const platform::CancellationToken cancelled;
    cancelled.cancel();
    const std::string dir = dir_.path().string();
    fs::create_directory(dir_ / "sub");
    const std::vector<fs::path> spellings = {dir_.path() / ".", dir + "/", dir + "//.",
                                             fs::path(".") / fs::relative(dir_.path()),
                                             dir_.path() / "sub" / ".."};
    auto first = downloader::hold_target(TargetTurn(dir_.path(), NAME), never);
    ASSERT_TRUE(first.has_value());
    for (const fs::path& spelling : spellings) {
        SCOPED_TRACE(spelling.string());
        const auto second = downloader::hold_target(TargetTurn(spelling, NAME), cancelled);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), downloader::ErrorKind::Cancelled)
            << second.error().message();
    }
    { auto released = std::move(*first); }
    fs::remove(dir_ / "sub");
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{});
}

// A release removes the lock file while the lock is still held: whoever opened the file before
// then finds it without its name once the lock is theirs, and opens the name again.
TEST_F(IntegrityTest, ALockIsLetGoOnlyAfterItsFileIsRemoved) {
    const platform::CancellationToken never;
    std::optional<platform::LockOutcome> during_release;
    const fs::path lock = in_dir(".download_lock");
    // The removal of the lock file is where the release is looked at, through the file layer.
    platform::set_file_fault_for_testing(
        [&](platform::FileOp op, const fs::path& path) -> std::optional<int> {
            if (op == platform::FileOp::Remove && path == lock) {
                auto other = platform::open_file(path, platform::OpenMode::Read);
                EXPECT_TRUE(other.has_value());
                if (other) {
                    auto locked = other->try_lock_exclusive();
                    EXPECT_TRUE(locked.has_value());
                    during_release = locked.value_or(platform::LockOutcome::Locked);
                }
            }
            return std::nullopt;
        });
    {
        auto held = downloader::hold_target(downloader::TargetTurn(dir_.path(), NAME), never);
        ASSERT_TRUE(held.has_value());
    }
    platform::set_file_fault_for_testing({});
    EXPECT_EQ(during_release, platform::LockOutcome::HeldElsewhere)
        << "the lock was let go before its file was removed";
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{});
}

// The lock file is removed or replaced while a download holds it. Another program then locks the
// new file (nothing can tell it of the first holder), but the first one's release leaves that file
// alone, so nobody else gets in: neither a holder of this program that waited for its turn nor a
// third program.
TEST_F(IntegrityTest, ALockFileRemovedOrReplacedUnderItsHolderLetsNoThirdIn) {
    using downloader::TargetTurn;
    const platform::CancellationToken never;
    const fs::path lock = in_dir(".download_lock");
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(lock); }},
        {"replaced",
         [&] {
             write_whole_file(in_dir(".new"), "x");
             fs::rename(in_dir(".new"), lock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = downloader::hold_target(TargetTurn(dir_.path(), NAME), never);
        ASSERT_TRUE(first.has_value());
        c.act();
        const auto second = test::LockHolder::start(lock);
        ASSERT_TRUE(second) << "the second program could not lock the new file";
        const auto second_file = platform::file_id(lock);
        ASSERT_TRUE(second_file.has_value());
        auto waiting = runtime_->handle().spawn(
            [turn = TargetTurn(dir_.path(), NAME), &never]() mutable -> std::string {
                auto held = downloader::hold_target(std::move(turn), never);
                return held ? "held" : held.error().message();
            });

        { auto released = std::move(*first); }
        const auto named = platform::file_id(lock);
        ASSERT_TRUE(named.has_value()) << "the first one's release removed the second's lock file";
        EXPECT_TRUE(*named == *second_file);
        const auto waited = waiting.join();
        ASSERT_TRUE(waited.has_value());
        EXPECT_EQ(*waited, downloader::HELD_ELSEWHERE_TEXT);
        EXPECT_FALSE(test::LockHolder::start(lock)) << "a third program got in";
        fs::remove(lock);
    }
}

// Between opening the lock file and locking it, the holder before lets go and removes the file, or
// someone puts another in its place. A lock on a file that lost its name keeps nobody out, so the
// holder opens the name again; a name that is lost every time is given up rather than chased.
TEST_F(IntegrityTest, AHolderWhoseLockFileLosesItsNameOpensItAgain) {
    const platform::CancellationToken never;
    const fs::path lock = in_dir(".download_lock");
    struct Case {
        const char* what;
        bool every_time;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"removed", false, [&] { fs::remove(lock); }},
        {"replaced", false,
         [&] {
             write_whole_file(in_dir(".new"), "x");
             fs::rename(in_dir(".new"), lock);
         }},
        {"removed every time", true, [&] { fs::remove(lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> locks{0};
        platform::set_file_fault_for_testing([&](platform::FileOp op,
                                                 const fs::path& path) -> std::optional<int> {
            if (op == platform::FileOp::Lock && path == lock && (locks++ == 0 || c.every_time)) {
                c.act();
            }
            return std::nullopt;
        });
        auto held = downloader::hold_target(downloader::TargetTurn(dir_.path(), NAME), never);
        platform::set_file_fault_for_testing({});
        if (c.every_time) {
            ASSERT_FALSE(held.has_value());
            EXPECT_TRUE(downloader::held_elsewhere(held.error())) << held.error().message();
            EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{});
            continue;
        }
        ASSERT_TRUE(held.has_value()) << held.error().message();
        EXPECT_GE(locks.load(), 2);
        EXPECT_FALSE(test::LockHolder::start(lock)) << "the name names a file nobody holds";
        { auto released = std::move(*held); }
        EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{});
    }
}

// The task's first record, held there until released: whatever is queued meanwhile is queued
// after the download's start and before its task's first step.
struct TaskStartGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
};
TaskStartGate task_start_gate;

void hold_the_first_task_start(log::Level, std::string_view, std::string_view message) {
    if (message != "download task started") {
        return;
    }
    std::unique_lock lock(task_start_gate.mutex);
    if (task_start_gate.reached) {
        return;
    }
    task_start_gate.reached = true;
    task_start_gate.changed.notify_all();
    task_start_gate.changed.wait(lock, [] { return task_start_gate.released; });
}

// A download takes the target with the turn queued when it was started, not with one taken when
// its task begins: a holder queued in between (a clean-up, a later download) comes after it.
TEST_F(IntegrityTest, ADownloadHoldsTheTargetWithTheTurnItWasStartedWith) {
    const FileContent content = FileContent::generated(50'000, 10);
    mirror_.add_file("/f.bin", content);
    const platform::CancellationToken never;
    {
        std::lock_guard lock(task_start_gate.mutex);
        task_start_gate.reached = false;
        task_start_gate.released = false;
    }
    log::detail::set_record_observer(&hold_the_first_task_start);
    start(record());
    {
        std::unique_lock lock(task_start_gate.mutex);
        ASSERT_TRUE(task_start_gate.changed.wait_for(lock, test::PATIENCE,
                                                     [] { return task_start_gate.reached; }));
    }
    auto later = runtime_->handle().spawn(
        [turn = downloader::TargetTurn(dir_.path(), NAME), &never, this]() mutable {
            auto held = downloader::hold_target(std::move(turn), never);
            return held ? handle().status().phase.kind : PhaseKind::Failed;
        });
    {
        std::lock_guard lock(task_start_gate.mutex);
        task_start_gate.released = true;
    }
    task_start_gate.changed.notify_all();
    const auto phase_then = later.join();
    log::detail::set_record_observer(nullptr);
    ASSERT_TRUE(phase_then.has_value());
    EXPECT_EQ(*phase_then, PhaseKind::Done) << "the later holder went first";
    const auto statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
}

// Partial answers whose two Content-Length headers disagree cannot be framed: every attempt
// fails before a byte is written, so the download ends after five attempts without progress
// instead of taking the bytes of the shorter length again and again.
TEST_F(IntegrityTest, AnswersWithConflictingLengthsEndTheDownload) {
    const FileContent content = FileContent::generated(2'000'000, 11);
    mirror_.add_file("/f.bin", content);
    Fault two_lengths;
    two_lengths.headers = {header_added("Content-Length", "17")};
    When chunk_one;
    chunk_one.method = "GET";
    chunk_one.predicate = [](const RecordedRequest& r) {
        return r.range.value_or("").ends_with("-799999");
    };
    mirror_.add_fault("/f.bin", two_lengths, chunk_one);

    const auto statuses = download();
    ASSERT_FALSE(statuses.empty());
    const std::string text = fmt::format(
        "Network error: invalid response framing (conflicting Content-Length values 400000 and "
        "17) for url ({})",
        mirror_.url("/f.bin"));
    // The mirror's faults also open the breaker, whose text may then be the last one, and a wait
    // for the breaker keeps the message it finds (none, after a new attempt's first status).
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    size_t framed = 0;
    for (const auto& s : statuses) {
        if (s.phase.kind == PhaseKind::Retrying && s.message) {
            EXPECT_EQ(s.message, text);
            ++framed;
        }
    }
    EXPECT_GE(framed, 1u) << "no attempt failed with the framing error";
    const fs::path part = in_dir(".part1");
    EXPECT_EQ(fs::exists(part) ? fs::file_size(part) : 0u, 0u);
    EXPECT_FALSE(fs::exists(dir_ / NAME));
}

}  // namespace
