// The records of a download's start, its task and its retry loop, in the order they are written,
// for whole downloads through spawn_download against the test mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/retry.hpp"
#include "platform/log.hpp"
#include "support/engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace zelvora::test::engine_names;
using log::Level;

// The file name given to the fixture; it shows up in each start record as "file=" and is the path
// the finished download is read back from.
constexpr const char* FILE_NAME = "Zelvora Setup.iso";
// The error text expected in both "no progress" and "soft reconnect" records, for the empty-body
// fault and for the stalled body alike.
constexpr const char* BROKEN_BODY = "Network error: error decoding response body";

// One captured record reduced to level, target and message. The defaulted == lets EXPECT_EQ
// compare whole vectors, and PrintTo makes gtest print a mismatching record with its level as an
// integer.
struct Line {
    Level level;
    std::string target;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
    friend void PrintTo(const Line& l, std::ostream* os) {
        *os << static_cast<int>(l.level) << " " << l.target << " \"" << l.message << "\"";
    }
};

// The expected-line helpers info, debug and warn all use the DOWNLOADER target, so only the level
// and the message differ between them.
Line info(std::string message) {
    return {Level::Info, std::string(log::target::DOWNLOADER), std::move(message)};
}
Line debug(std::string message) {
    return {Level::Debug, std::string(log::target::DOWNLOADER), std::move(message)};
}
Line warn(std::string message) {
    return {Level::Warn, std::string(log::target::DOWNLOADER), std::move(message)};
}
// The one expected record with a target other than DOWNLOADER; task_lines keeps every record of
// that target whatever its message.
const Line AZURE_FALLBACK{Level::Warn, std::string(log::target::AZURE_BLOB_SDK),
                          "azure_blob_sdk feature is disabled; falling back to HTTP downloader"};

// The records of the download task and its retry loop, leaving out those of the attempts.
std::vector<Line> task_lines(const test::LogCapture& capture) {
    // A downloader record is kept only if its message begins with one of these prefixes, trailing
    // spaces included, so "attempt  consecutive_failures=0" matches while a message such as
    // "attempts" would not.
    static const char* const PREFIXES[] = {"start  ",       "download task ",   "attempt  ",
                                           "no progress  ", "soft reconnect  ", "run_with_retry "};
    std::vector<Line> out;
    // The loop walks the records in capture order, so the result keeps the order the tests
    // compare.
    for (const auto& r : capture.records()) {
        // Every AZURE_BLOB_SDK record is kept, DOWNLOADER records are kept by prefix, and records
        // of any other target are dropped.
        const bool task_record =
            r.target == log::target::AZURE_BLOB_SDK ||
            (r.target == log::target::DOWNLOADER &&
             std::any_of(std::begin(PREFIXES), std::end(PREFIXES),
                         [&](const char* p) { return r.message.starts_with(p); }));
        if (task_record) {
            out.push_back({r.level, r.target, r.message});
        }
    }
    return out;
}

class EngineLog : public DownloadFixture {
  protected:
    EngineLog() : DownloadFixture("engine-log", FILE_NAME) {}
};

// The start record names the backend, the file as given, the signed size and the chosen mirror;
// the task's own records frame the attempts.
TEST_F(EngineLog, StartRecordAndTheTasksOwnRecords) {
    mirror_.add_file("/eu.bin", FileContent::generated(5000, 60));
    const std::string eu = mirror_.url("/eu.bin");
    struct Case {
        const char* name;
        DownloadMethod method;
        int64_t size;
        std::optional<std::string> us1, eu1, ge1;
        std::vector<Line> lines;
    };
    // In the first case the negative size is printed signed, and the fallback warning still comes
    // between "download task started" and the first attempt even though that attempt fails at
    // once. In the second case the empty first mirror is passed over and the start record names
    // eu.bin. ge.bin is never added, yet the task succeeds.
    const Case cases[] = {
        {"no usable mirror, negative size",
         DownloadMethod::AzureBlobSdk,
         -42,
         "",
         std::nullopt,
         "",
         {info(
              fmt::format("start  backend=AzureBlobSdk  file={}  size=-42  uri=<none>", FILE_NAME)),
          debug("download task started"), AZURE_FALLBACK,
          debug("attempt  consecutive_failures=0  bytes_before=0"),
          warn("download task ended with error: Download has no valid CDN URI")}},
        {"empty first mirror, the next one is used",
         DownloadMethod::Http,
         7,
         "",
         eu,
         mirror_.url("/ge.bin"),
         {info(fmt::format("start  backend=Http  file={}  size=7  uri={}", FILE_NAME, eu)),
          debug("download task started"), debug("attempt  consecutive_failures=0  bytes_before=0"),
          info("download task finished successfully")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own record, sets the three mirror fields on it, then runs start and
        // finish before comparing.
        auto rec = record(c.size);
        rec.uri_azure_us1 = c.us1;
        rec.uri_azure_eu1 = c.eu1;
        rec.uri_ge1 = c.ge1;
        // A new capture per case keeps the records of one case out of the next case's comparison.
        test::LogCapture capture;
        start(rec, c.method);
        finish();
        EXPECT_EQ(task_lines(capture), c.lines);
    }
}

// The fallback warning comes once per task, before the first attempt, however many follow; each
// attempt writes its record with the count of failures so far.
TEST_F(EngineLog, MethodWarningOnceAndOneRecordPerAttempt) {
    const FileContent content = FileContent::generated(50'000, 61);
    mirror_.add_file("/file.bin", content);
    Fault empty_body;
    // A cut after zero bytes gives every affected request an empty body, which the download
    // reports as BROKEN_BODY.
    empty_body.cut_after = 0;
    // Every chunk of the first two attempts gets nothing.
    mirror_.add_fault("/file.bin", empty_body, gets(std::nullopt, 10));
    test::LogCapture capture;

    // AzureBlobSdk is chosen so that the fallback warning appears; the record's default size shows
    // as size=0 in the start record.
    start(record(), DownloadMethod::AzureBlobSdk);
    const auto statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    // Even after two failed attempts the file on disk matches the mirror's content byte for byte.
    EXPECT_EQ(read_whole_file(dir_ / FILE_NAME), content.bytes());

    // Each attempt that gains nothing raises the failure count and writes "no progress" with the
    // new count, so the attempts read 0, 1, 2. The fallback warning appears only once.
    EXPECT_EQ(task_lines(capture),
              (std::vector<Line>{
                  info(fmt::format("start  backend=AzureBlobSdk  file={}  size=0  uri={}",
                                   FILE_NAME, mirror_.url("/file.bin"))),
                  debug("download task started"), AZURE_FALLBACK,
                  debug("attempt  consecutive_failures=0  bytes_before=0"),
                  warn(fmt::format("no progress  consecutive_failures=1  err: {}", BROKEN_BODY)),
                  debug("attempt  consecutive_failures=1  bytes_before=0"),
                  warn(fmt::format("no progress  consecutive_failures=2  err: {}", BROKEN_BODY)),
                  debug("attempt  consecutive_failures=2  bytes_before=0"),
                  info("download task finished successfully")}));
}

// Failures after progress: each soft reconnect record gives the bytes gained by its own attempt,
// and the next attempt starts from the count that the failed one reached.
TEST_F(EngineLog, SoftReconnectRecordsTheProgressOfItsAttempt) {
    const FileContent content = FileContent::generated(100'000, 62);
    mirror_.add_file("/file.bin", content);
    // The first chunk stalls past the client's read time-out after 100 bytes, twice.
    Fault stall;
    stall.body_stall = BodyStall{100, 60s, false};
    mirror_.add_fault("/file.bin", stall, gets("bytes=0-19999", 1));
    // This range starts at byte 100, where the first stall stopped, so it matches the resumed
    // request for the same chunk and stalls it a second time.
    mirror_.add_fault("/file.bin", stall, gets("bytes=100-19999", 1));
    test::LogCapture capture;

    start(record());
    const auto statuses = finish();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
    // Collects the downloaded count of each Retrying status; two retries are expected, the second
    // with more bytes than the first.
    std::vector<uint64_t> at_retry;
    for (const auto& s : statuses) {
        if (s.phase.kind == PhaseKind::Retrying) {
            at_retry.push_back(s.downloaded);
        }
    }
    ASSERT_EQ(at_retry.size(), 2u);
    ASSERT_GT(at_retry[0], 0u);
    ASSERT_GT(at_retry[1], at_retry[0]);

    // The template is not a literal that fmt can check at compile time, so each use wraps it in
    // fmt::runtime.
    const std::string soft = "soft reconnect  +{}B  resetting backoff  err: {}";
    const auto lines = task_lines(capture);
    ASSERT_FALSE(lines.empty());
    // The first record, the start record, is skipped. consecutive_failures stays 0 because each
    // soft reconnect resets the backoff, and bytes_before equals the count at the retry. For
    // example, if the retries saw 100 and then 250 bytes, the records would read +100B and then
    // +150B.
    EXPECT_EQ(
        std::vector<Line>(lines.begin() + 1, lines.end()),
        (std::vector<Line>{
            debug("download task started"),
            debug("attempt  consecutive_failures=0  bytes_before=0"),
            debug(fmt::format(fmt::runtime(soft), at_retry[0], BROKEN_BODY)),
            debug(fmt::format("attempt  consecutive_failures=0  bytes_before={}", at_retry[0])),
            debug(fmt::format(fmt::runtime(soft), at_retry[1] - at_retry[0], BROKEN_BODY)),
            debug(fmt::format("attempt  consecutive_failures=0  bytes_before={}", at_retry[1])),
            info("download task finished successfully")}));
}

// "run_with_retry cancelled" belongs to a cancellation seen by the attempt, not by the wait.
TEST_F(EngineLog, CancellationRecords) {
    // Two million bytes at the 100,000 B/s limit set below take about 20 seconds, which leaves
    // time to cancel while the chunks are still downloading.
    const FileContent content = FileContent::generated(2'000'000, 63);
    mirror_.add_file("/file.bin", content);
    const Line ended = warn("download task ended with error: Download was cancelled");
    const Line retry_cancelled = info("run_with_retry cancelled");

    SCOPED_TRACE("while the chunks download");
    {
        Fault slow;
        slow.rate_bytes_per_sec = 100'000;
        mirror_.add_fault("/file.bin", slow, gets());
        test::LogCapture capture;
        start(record());
        // The test waits for a Downloading status with bytes already received, so the cancel
        // reaches an attempt that is running.
        ASSERT_TRUE(wait_until([&] {
            for (const auto& s : published()) {
                if (s.phase.kind == PhaseKind::Downloading && s.downloaded > 0) {
                    return true;
                }
            }
            return false;
        }));
        handle().cancel();
        finish();
        const auto lines = task_lines(capture);
        ASSERT_GE(lines.size(), 2u);
        // When the cancel comes during an attempt, the last two task records are "run_with_retry
        // cancelled" followed by the ended warning.
        EXPECT_EQ((std::vector<Line>(lines.end() - 2, lines.end())),
                  (std::vector<Line>{retry_cancelled, ended}));
    }

    SCOPED_TRACE("during the wait between attempts");
    {
        // Removing the rate limit leaves only the empty-body fault, so each attempt fails quickly
        // and the task moves to Retrying.
        mirror_.clear_faults();
        Fault empty_body;
        empty_body.cut_after = 0;
        mirror_.add_fault("/file.bin", empty_body, gets());
        // Long enough that only the cancellation can end the wait within the test.
        downloader::set_retry_second_for_testing(60s);
        test::LogCapture capture;
        start(record());
        ASSERT_TRUE(wait_until([&] {
            const auto statuses = published();
            return !statuses.empty() && statuses.back().phase.kind == PhaseKind::Retrying;
        }));
        handle().cancel();
        finish();
        const auto lines = task_lines(capture);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), ended);
        // When the cancel comes during the wait, the task still ends with the cancelled warning
        // but writes no "run_with_retry cancelled" record.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), retry_cancelled), 0);
    }
}

}  // namespace
