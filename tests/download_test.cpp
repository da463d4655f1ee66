// Whole downloads through spawn_download against the test mirror, with real files on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "downloader/files.hpp"
#include "downloader/retry.hpp"
#include "platform/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_servers.hpp"

namespace {

using namespace zelvora::test::engine_names;

constexpr const char* FILE_NAME = "Zelvora Setup.iso";
constexpr const char* SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";

std::vector<PhaseKind> phases(const std::vector<DownloadStatus>& statuses) {
    std::vector<PhaseKind> out;
    for (const auto& s : statuses) {
        out.push_back(s.phase.kind);
    }
    return out;
}

// Consecutive equal phases collapsed into one, so that "Downloading+" reads as one entry.
std::vector<PhaseKind> phase_runs(const std::vector<DownloadStatus>& statuses) {
    std::vector<PhaseKind> out;
    for (const auto& s : statuses) {
        if (out.empty() || out.back() != s.phase.kind) {
            out.push_back(s.phase.kind);
        }
    }
    return out;
}

std::vector<DownloadStatus> of_phase(const std::vector<DownloadStatus>& statuses, PhaseKind kind) {
    std::vector<DownloadStatus> out;
    for (const auto& s : statuses) {
        if (s.phase.kind == kind) {
            out.push_back(s);
        }
    }
    return out;
}

std::vector<std::string> ranges_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        if (r.method == "GET") {
            out.push_back(r.range.value_or(""));
        }
    }
    return out;
}

size_t heads_in(const std::vector<RecordedRequest>& requests) {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [](const auto& r) { return r.method == "HEAD"; }));
}

class DownloadTest : public DownloadFixture {
  protected:
    DownloadTest() : DownloadFixture("download", FILE_NAME) {}
};

TEST_F(DownloadTest, FiveRangesWithSha512) {
    const FileContent content = FileContent::generated((3u << 20) + 7, 21);
    mirror_.add_file("/file.bin", content);
    auto rec = record();
    rec.hash_sha512 = content.sha512_hex();
    test::LogCapture capture;

    const auto statuses = download(rec);

    EXPECT_EQ(read_whole_file(target()), content.bytes());
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{FILE_NAME})
        << "no part file and no .download_info left";

    const auto requests = mirror_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(heads_in(requests), 1u);
    std::set<std::string> expected_ranges;
    for (const auto& range : downloader::plan_chunk_ranges(content.size(), 5)) {
        expected_ranges.insert(fmt::format("bytes={}-{}", range.start, range.end));
    }
    const auto ranges = ranges_of(requests);
    EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()), expected_ranges);
    EXPECT_EQ(ranges.size(), 5u) << "no range probe after an accepted HEAD";

    ASSERT_EQ(phase_runs(statuses),
              (std::vector<PhaseKind>{PhaseKind::Downloading, PhaseKind::Assembling,
                                      PhaseKind::Verifying, PhaseKind::Done}));
    const uint64_t total = content.size();
    const DownloadStatus& first = statuses.front();
    EXPECT_EQ(first.chunks.size(), 5u);
    EXPECT_EQ(first.downloaded, 0u);
    EXPECT_EQ(first.total, total);
    EXPECT_EQ(first.speed, 0.0);
    EXPECT_TRUE(std::isinf(first.eta));
    for (const auto& s : statuses) {
        EXPECT_FALSE(s.message.has_value());
        EXPECT_EQ(s.total, total);
        if (s.phase.kind != PhaseKind::Downloading) {
            EXPECT_TRUE(s.chunks.empty());
            EXPECT_EQ(s.downloaded, total);
            EXPECT_EQ(s.eta, 0.0);
        }
    }
    const auto verifying = of_phase(statuses, PhaseKind::Verifying);
    EXPECT_EQ(verifying.front().speed, 0.0);
    EXPECT_EQ(statuses.back().speed, 0.0);
    EXPECT_TRUE(capture.contains(fmt::format("created .download_info at {}",
                                             (dir_ / "Zelvora Setup.iso.download_info").string())));
    EXPECT_TRUE(capture.contains("spawned 5 chunk worker(s)"));
}

// How the HEAD answer and the "bytes=0-0" probe decide the size and the number of chunks.
TEST_F(DownloadTest, SizeAndRangeProbes) {
    struct Case {
        const char* name;
        uint64_t file_size;
        int64_t record_size;
        std::function<void(TestMirror&)> faults;
        bool probe_sent;
        std::optional<uint64_t> total;  // none: the download fails with the size text
        size_t chunks;
    };
    Fault head_405;
    head_405.status = 405;
    Fault head_without_ranges;
    head_without_ranges.headers = {header_removed("Accept-Ranges")};
    Fault closed;
    closed.raw_response = "";
    const std::vector<Case> cases = {
        {"HEAD 200 with Accept-Ranges Bytes", 1000, 0,
         [](TestMirror& m) {
             Fault f;
             f.headers = {header_set("Accept-Ranges", "Bytes")};
             m.add_fault("/file.bin", f, requests_of("HEAD"));
         },
         false, 1000, 5},
        {"HEAD 405, probe answered 206", 1000, 0,
         [&](TestMirror& m) { m.add_fault("/file.bin", head_405, requests_of("HEAD")); }, true,
         1000, 5},
        {"HEAD without Accept-Ranges, probe answered 200 with the whole file", 800, 0,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", head_without_ranges, requests_of("HEAD"));
             Fault whole;
             whole.ignore_range = true;
             m.add_fault("/file.bin", whole, requests_of("GET", "bytes=0-0"));
         },
         true, 800, 1},
        {"probe total is *: the HEAD length decides", 1000, 0,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", head_without_ranges, requests_of("HEAD"));
             Fault star;
             star.headers = {header_set("Content-Range", "bytes 0-0/*")};
             m.add_fault("/file.bin", star, requests_of("GET", "bytes=0-0"));
         },
         true, 1000, 5},
        {"probe answered 416 with the total", 1000, 0,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", head_405, requests_of("HEAD"));
             Fault unsatisfiable;
             unsatisfiable.status = 416;
             unsatisfiable.headers = {header_set("Content-Range", "bytes */1000")};
             m.add_fault("/file.bin", unsatisfiable, requests_of("GET", "bytes=0-0"));
         },
         true, 1000, 1},
        {"HEAD with Accept-Ranges but no length, probe answered 206", 1000, 0,
         [](TestMirror& m) {
             Fault f;
             f.headers = {header_removed("Content-Length")};
             m.add_fault("/file.bin", f, requests_of("HEAD"));
         },
         true, 1000, 5},
        {"probe fails: the HEAD length before the record's size", 1000, 700,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", head_without_ranges, requests_of("HEAD"));
             m.add_fault("/file.bin", closed, requests_of("GET", "bytes=0-0"));
         },
         true, 1000, 1},
        {"HEAD and probe fail, size from the record", 1000, 1000,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", closed, requests_of("HEAD"));
             m.add_fault("/file.bin", closed, requests_of("GET", "bytes=0-0"));
         },
         true, 1000, 1},
        {"HEAD and probe fail, no size anywhere", 1000, -1,
         [&](TestMirror& m) {
             m.add_fault("/file.bin", closed, requests_of("HEAD"));
             m.add_fault("/file.bin", closed, requests_of("GET", "bytes=0-0"));
         },
         true, std::nullopt, 0},
        {"three bytes with ranges: one chunk per byte", 3, 0, [](TestMirror&) {}, false, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror_.clear_faults();
        mirror_.clear_requests();
        const FileContent content = FileContent::generated(c.file_size, c.file_size);
        mirror_.add_file("/file.bin", content);
        c.faults(mirror_);
        TempDir dir("probe");
        start_in(dir.path(), record(c.record_size));
        const auto statuses = finish();
        ASSERT_FALSE(statuses.empty());

        const auto requests = mirror_.requests();
        const auto ranges = ranges_of(requests);
        // A first chunk of one byte asks for "bytes=0-0" too.
        const bool one_byte_chunk = c.total && *c.total / c.chunks == 1;
        const auto first_byte = std::count(ranges.begin(), ranges.end(), "bytes=0-0");
        EXPECT_EQ(first_byte - (one_byte_chunk ? 1 : 0) > 0, c.probe_sent);
        if (!c.total) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
            EXPECT_EQ(statuses.back().message, SIZE_TEXT);
            EXPECT_TRUE(folder_names(dir.path()).empty());
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
            << statuses.back().message.value_or("");
        const auto downloading = of_phase(statuses, PhaseKind::Downloading);
        ASSERT_FALSE(downloading.empty());
        EXPECT_EQ(downloading.front().total, *c.total);
        EXPECT_EQ(downloading.front().chunks.size(), c.chunks);
        EXPECT_TRUE(read_whole_file(dir / FILE_NAME) == content.bytes()) << "wrong bytes";
    }
}

// The file's bytes after the HEAD answer wait on that connection; the chunks' requests must get
// their own answers.
TEST_F(DownloadTest, AMirrorThatAnswersHeadLikeGet) {
    const FileContent content = FileContent::generated((3u << 20) + 7, 23);
    KeptAliveServer server({.file = content, .head_sends_body = true});

    start(mirror_record(server.url("/file.bin"), FILE_NAME));
    const auto statuses = finish();

    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done) << statuses.back().message.value_or("");
    EXPECT_TRUE(read_whole_file(target()) == content.bytes()) << "not the exact file";
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "HEAD");
    EXPECT_EQ(requests.size(), 6u) << "one HEAD and five ranges, none repeated";
}

TEST_F(DownloadTest, EveryRequestGoesToTheFirstNonEmptyMirror) {
    const FileContent content = FileContent::generated(5000, 22);
    mirror_.add_file("/eu/file.bin", content);
    auto rec = record("/us/file.bin");
    rec.uri_azure_us1 = "";
    rec.uri_azure_eu1 = mirror_.url("/eu/file.bin");
    rec.uri_ge1 = mirror_.url("/ge/file.bin");

    const auto statuses = download(rec);
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    for (const auto& r : mirror_.requests()) {
        EXPECT_EQ(r.path, "/eu/file.bin");
    }
    EXPECT_EQ(read_whole_file(target()), content.bytes());
}

TEST_F(DownloadTest, EveryPartFileAlreadyComplete) {
    const FileContent content = FileContent::generated(10'003, 23);
    mirror_.add_file("/file.bin", content);
    const auto plan = downloader::plan_chunk_ranges(content.size(), 5);
    for (size_t i = 0; i < plan.size(); ++i) {
        write_whole_file(dir_ / fmt::format("{}.part{}", FILE_NAME, i),
                         content.slice(plan[i].start, plan[i].length()));
    }

    const auto statuses = download(record());
    ASSERT_FALSE(statuses.empty());
    const DownloadStatus& first = statuses.front();
    EXPECT_EQ(first.phase.kind, PhaseKind::Downloading);
    EXPECT_EQ(first.downloaded, content.size());
    ASSERT_EQ(first.chunks.size(), 5u);
    for (const auto& chunk : first.chunks) {
        EXPECT_TRUE(chunk.done);
    }
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    EXPECT_TRUE(ranges_of(mirror_.requests()).empty()) << "no chunk request";
    EXPECT_EQ(read_whole_file(target()), content.bytes());
    EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{FILE_NAME});
}

TEST_F(DownloadTest, DigestChecks) {
    const FileContent content = FileContent::generated(4096, 24);
    mirror_.add_file("/file.bin", content);
    auto upper = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    };
    struct Case {
        const char* name;
        std::optional<std::string> sha512, sha256;
        bool digest;
    };
    const Case successes[] = {
        {"neither digest", std::nullopt, "", false},
        {"SHA-512 in upper case", upper(content.sha512_hex()), std::nullopt, true},
        {"SHA-256 when SHA-512 is empty", "", content.sha256_hex(), true},
        {"SHA-512 over a wrong SHA-256", content.sha512_hex(), std::string(64, 'a'), true},
    };
    for (const Case& c : successes) {
        SCOPED_TRACE(c.name);
        fs::remove(target());
        auto rec = record();
        rec.hash_sha512 = c.sha512;
        rec.hash_sha256 = c.sha256;
        const auto statuses = download(rec);
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done)
            << statuses.back().message.value_or("");
        EXPECT_EQ(read_whole_file(target()), content.bytes());
        const auto verifying = of_phase(statuses, PhaseKind::Verifying);
        ASSERT_FALSE(verifying.empty());
        EXPECT_EQ(verifying.front().speed, 0.0);
        if (!c.digest) {
            // Without a digest Done follows the one Verifying status at once.
            ASSERT_GE(statuses.size(), 2u);
            EXPECT_EQ(statuses[statuses.size() - 2].phase.kind, PhaseKind::Verifying);
            EXPECT_EQ(verifying.size(), 1u);
        } else {
            EXPECT_EQ(verifying.back().speed, 100.0);
        }
    }

    SCOPED_TRACE("mismatch");
    fs::remove(target());
    mirror_.clear_requests();
    auto rec = record();
    const std::string wrong(64, 'a');
    rec.hash_sha256 = wrong;
    const auto statuses = download(rec);
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, fmt::format("Hash mismatch \u2014 expected {}, got {}",
                                                   upper(wrong), upper(content.sha256_hex())));
    EXPECT_TRUE(of_phase(statuses, PhaseKind::Retrying).empty()) << "a mismatch is not retried";
    EXPECT_EQ(heads_in(mirror_.requests()), 1u);
    EXPECT_EQ(read_whole_file(target()), content.bytes()) << "the target stays";
}

TEST_F(DownloadTest, RecordsThatCannotBeDownloadedSendNothing) {
    mirror_.add_file("/file.bin", FileContent::generated(100, 25));
    auto no_uri = record();
    no_uri.uri_azure_us1 = "";
    no_uri.uri_ge1 = "";
    auto statuses = download(no_uri);
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, "Download has no valid CDN URI");
    EXPECT_TRUE(of_phase(statuses, PhaseKind::Retrying).empty()) << "NoCdnUri is not retried";

    auto no_name = record();
    no_name.filename = "downloads/..";
    statuses = download(no_name);
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, "Download has no usable file name");
    EXPECT_TRUE(of_phase(statuses, PhaseKind::Retrying).empty()) << "a retry cannot mend it";

    EXPECT_TRUE(mirror_.requests().empty());
    EXPECT_TRUE(folder_names(dir_.path()).empty());
}

TEST_F(DownloadTest, FiveFailuresWithoutProgress) {
    mirror_.add_file("/file.bin", FileContent::generated(50'000, 26));
    Fault empty_body;
    empty_body.cut_after = 0;
    mirror_.add_fault("/file.bin", empty_body, requests_of("GET"));
    test::LogCapture capture;

    const auto statuses = download(record());
    const std::string text = "Network error: error decoding response body";
    const auto retrying = of_phase(statuses, PhaseKind::Retrying);
    ASSERT_EQ(retrying.size(), 4u);
    const std::pair<uint32_t, uint64_t> expected[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(retrying[i].phase.attempt, expected[i].first);
        EXPECT_EQ(retrying[i].phase.delay_secs, expected[i].second);
        EXPECT_EQ(retrying[i].message, text);
    }
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, text);
    EXPECT_EQ(heads_in(mirror_.requests()), 5u);
    EXPECT_TRUE(
        capture.contains(fmt::format("no progress  consecutive_failures=5  err: {}", text)));
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 0u) << "broken bodies are not failures";
}

// A failure without progress, one after progress, and one without progress again: the progress
// starts the count of failures over, so the last one waits as the first did.
TEST_F(DownloadTest, SoftReconnectAfterProgress) {
    const FileContent content = FileContent::generated(100'000, 27);
    mirror_.add_file("/file.bin", content);
    Fault empty_body;
    empty_body.cut_after = 0;
    // Second attempt: the first chunk stalls past the client's read time-out after 100 bytes.
    Fault stall;
    stall.body_stall = BodyStall{100, 60s, false};
    mirror_.add_fault("/file.bin", stall, requests_of("GET", "bytes=0-19999", 1));
    // First attempt: no chunk gets a byte (added last, so it comes before the stall).
    mirror_.add_fault("/file.bin", empty_body, requests_of("GET", std::nullopt, 5));
    // Third attempt: the first chunk's resume gets nothing.
    mirror_.add_fault("/file.bin", empty_body, requests_of("GET", "bytes=100-19999", 1));

    const auto statuses = download(record());
    const std::string text = "Network error: error decoding response body";
    const auto retrying = of_phase(statuses, PhaseKind::Retrying);
    ASSERT_EQ(retrying.size(), 3u);
    const std::pair<uint32_t, uint64_t> expected[] = {{1, 1}, {0, 1}, {1, 1}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(retrying[i].phase.attempt, expected[i].first);
        EXPECT_EQ(retrying[i].phase.delay_secs, expected[i].second);
        EXPECT_EQ(retrying[i].message, text);
    }
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    EXPECT_EQ(read_whole_file(target()), content.bytes());
    const auto ranges = ranges_of(mirror_.requests());
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=100-19999"), 2)
        << "the later attempts resume the chunk from its part file";
}

TEST_F(DownloadTest, CircuitOpenFiveTimes) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 28));
    // A clock that never moves keeps the breaker open for the whole test.
    const auto frozen = std::chrono::steady_clock::now();
    CIRCUIT_BREAKER().reset_for_testing([frozen] { return frozen; });
    for (int i = 0; i < 5; ++i) {
        CIRCUIT_BREAKER().record_failure();
    }

    const auto statuses = download(record());
    const auto retrying = of_phase(statuses, PhaseKind::Retrying);
    ASSERT_EQ(retrying.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(retrying[i].phase.attempt, i + 1);
        EXPECT_EQ(retrying[i].phase.delay_secs, 30u);
        EXPECT_FALSE(retrying[i].message.has_value()) << "the Downloading status had none";
    }
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
    EXPECT_EQ(statuses.back().message, "Service unavailable \u2014 circuit breaker is open");
    EXPECT_TRUE(ranges_of(mirror_.requests()).empty()) << "no chunk request was let through";
}

TEST_F(DownloadTest, CancelWhileChunksDownload) {
    const FileContent content = FileContent::generated(2'000'000, 29);
    mirror_.add_file("/file.bin", content);
    Fault slow;
    slow.rate_bytes_per_sec = 100'000;
    mirror_.add_fault("/file.bin", slow, requests_of("GET"));

    start(record());
    ASSERT_TRUE(wait_until([&] {
        const auto downloading = of_phase(published(), PhaseKind::Downloading);
        return downloading.size() >= 2 && downloading.back().downloaded > 0;
    }));
    handle().cancel();
    const auto statuses = finish();

    ASSERT_GE(statuses.size(), 2u);
    const DownloadStatus& from_attempt = statuses[statuses.size() - 2];
    const DownloadStatus& final_status = statuses.back();
    EXPECT_EQ(from_attempt.phase.kind, PhaseKind::Cancelled);
    EXPECT_TRUE(from_attempt.chunks.empty());
    EXPECT_FALSE(from_attempt.message.has_value());
    EXPECT_GT(from_attempt.downloaded, 0u);
    EXPECT_EQ(from_attempt.total, content.size());
    EXPECT_EQ(from_attempt.speed, 0.0);
    EXPECT_EQ(from_attempt.eta, 0.0);
    EXPECT_EQ(final_status.phase.kind, PhaseKind::Cancelled);
    EXPECT_EQ(final_status.message, "Download was cancelled");
    EXPECT_TRUE(final_status.chunks.empty());
    EXPECT_EQ(final_status.downloaded, from_attempt.downloaded);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(fs::exists(dir_ / fmt::format("{}.part0", FILE_NAME))) << "part files stay";
}

TEST_F(DownloadTest, CancelDuringTheWaitBetweenAttempts) {
    mirror_.add_file("/file.bin", FileContent::generated(50'000, 30));
    Fault empty_body;
    empty_body.cut_after = 0;
    mirror_.add_fault("/file.bin", empty_body, requests_of("GET"));
    // Long enough that only the cancellation can end the wait within the test.
    downloader::set_retry_second_for_testing(60s);

    start(record());
    ASSERT_TRUE(wait_until([&] { return !of_phase(published(), PhaseKind::Retrying).empty(); }));
    handle().cancel();
    const auto statuses = finish();

    ASSERT_GE(statuses.size(), 2u);
    const DownloadStatus& retrying = statuses[statuses.size() - 2];
    const DownloadStatus& final_status = statuses.back();
    ASSERT_EQ(retrying.phase.kind, PhaseKind::Retrying);
    EXPECT_EQ(final_status.phase.kind, PhaseKind::Cancelled);
    EXPECT_EQ(final_status.message, "Download was cancelled");
    EXPECT_EQ(final_status.chunks, retrying.chunks);
    EXPECT_EQ(final_status.chunks.size(), 5u);
    EXPECT_EQ(final_status.downloaded, retrying.downloaded);
    EXPECT_EQ(final_status.total, retrying.total);
    EXPECT_EQ(heads_in(mirror_.requests()), 1u);
}

TEST_F(DownloadTest, CancelWhileTheHeadRequestWaits) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 31));
    Fault slow_head;
    slow_head.stall_before_head = 60s;
    mirror_.add_fault("/file.bin", slow_head, requests_of("HEAD"));

    start(record());
    ASSERT_TRUE(mirror_.wait_for_requests(1));
    handle().cancel();
    const auto statuses = finish();
    ASSERT_EQ(phases(statuses), std::vector<PhaseKind>{PhaseKind::Cancelled});
    EXPECT_EQ(statuses.back().message, "Download was cancelled");
    EXPECT_TRUE(folder_names(dir_.path()).empty()) << "no .download_info and no part file";
}

TEST_F(DownloadTest, CancelEndsTheRangeProbesEndlessBody) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 32));
    Fault head_without_ranges;
    head_without_ranges.headers = {header_removed("Accept-Ranges")};
    mirror_.add_fault("/file.bin", head_without_ranges, requests_of("HEAD"));
    Fault endless;
    endless.status = 200;
    endless.endless_body = "0123456789abcdef";
    mirror_.add_fault("/file.bin", endless, requests_of("GET", "bytes=0-0"));

    start(record());
    // Far more than the socket buffers hold: the probe is reading the body.
    ASSERT_TRUE(wait_until([&] { return mirror_.endless_bytes_sent() > (64u << 20); }, 30s));
    handle().cancel();
    ASSERT_TRUE(wait_until([&] { return handle().status_rx.is_closed(); }, 10s))
        << "the probe's body went on after Cancel";
    const auto statuses = published();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Cancelled);
    EXPECT_EQ(statuses.back().message, "Download was cancelled");
    EXPECT_EQ(mirror_.requests().size(), 2u);
}

// Every text that names the mirror, the chunk task's refusals included, shows it normalised,
// without user name and password and without the values of its query and its fragment (a signed
// URL's token): statuses (and so the Error window and the bug-report mail) and log records alike.
TEST_F(DownloadTest, SecretsOfTheMirrorUrlStayOutOfTextsAndLogs) {
    const std::string port = std::to_string(mirror_.port());
    mirror_.add_file("/file.bin", FileContent::generated(1000, 41));
    Fault page;
    page.status = 200;
    page.body = "<html>sign in</html>";
    Fault moved;
    moved.status = 302;
    moved.body = "<html>moved</html>";
    Fault shifted;
    shifted.headers = {header_set("Content-Range", "bytes 0-0/1000")};
    Fault larger;
    larger.headers = {header_set("Content-Range", "bytes 0-199/2000")};
    struct Case {
        const char* name;
        std::string path;
        std::optional<Fault> fault;
        std::optional<std::string> range;  // of the requests that get the fault; none: all
        std::string shown;                 // the final message up to the URL
    };
    const Case cases[] = {
        {"status error", "/missing.bin", std::nullopt, std::nullopt,
         "Network error: HTTP status client error (404 Not Found)"},
        {"whole-file answer of another size", "/file.bin", page, std::nullopt,
         "Network error: refused whole-file answer"},
        {"answer with another status", "/file.bin", moved, std::nullopt,
         "Network error: refused answer with status 302"},
        {"partial answer for another range", "/file.bin", shifted, "bytes=200-399",
         "Network error: refused partial answer with Content-Range"},
        {"partial answer of another file size", "/file.bin", larger, "bytes=0-199",
         "Network error: refused partial answer for a file of 2000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIRCUIT_BREAKER().reset_for_testing();
        for (const auto& name : folder_names(dir_.path())) {
            fs::remove(dir_ / name);
        }
        mirror_.clear_faults();
        mirror_.clear_requests();
        if (c.fault) {
            mirror_.add_fault(c.path, *c.fault, gets(c.range));
        }
        test::LogCapture capture;
        const auto statuses =
            download(mirror_record("HTTP://joe:hunter2@127.0.0.1:" + port + "/x/.." + c.path +
                                       "?token=t0ps3cret&sig=s1gnature#key=fr4gment",
                                   FILE_NAME, 1000));
        ASSERT_FALSE(statuses.empty());
        const std::string message = statuses.back().message.value_or("");
        EXPECT_TRUE(message.starts_with(c.shown)) << message;
        EXPECT_TRUE(
            message.ends_with(" for url (http://127.0.0.1:" + port + c.path + "?token=…&sig=…#…)"))
            << message;
        const auto secret_in = [](const std::string& text) {
            for (const char* secret : {"hunter2", "joe:", "t0ps3cret", "s1gnature", "fr4gment"}) {
                if (text.find(secret) != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        for (const auto& s : statuses) {
            EXPECT_FALSE(secret_in(s.message.value_or(""))) << *s.message;
        }
        ASSERT_FALSE(capture.records().empty());
        EXPECT_TRUE(capture.contains(fmt::format(
            "start  backend=Http  file={}  size=1000  uri=http://127.0.0.1:{}{}?token=…&sig=…#…",
            FILE_NAME, port, c.path)));
        for (const auto& r : capture.records()) {
            EXPECT_FALSE(secret_in(r.message)) << r.message;
        }
        // The credentials and the query still reach the mirror: only the texts leave them out.
        const auto requests = mirror_.requests_for(c.path);
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.front().header("Authorization").has_value());
        EXPECT_TRUE(requests.front().target.ends_with("?token=t0ps3cret&sig=s1gnature"))
            << requests.front().target;
    }
}

}  // namespace
