// The total that the "bytes=0-0" probe's Content-Range gives, when nothing else gives a size:
// the number after the last "/" with blanks around it and an optional "+".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/downloader.hpp"
#include "downloader/retry.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/test_mirror.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvora;
using downloader::PhaseKind;
using zelvora::testing::Fault;
using zelvora::testing::FileContent;
using zelvora::testing::header_set;
using zelvora::testing::StatusRecorder;
using zelvora::testing::TempDir;
using zelvora::testing::TestMirror;
using zelvora::testing::wait_until;
using zelvora::testing::When;

constexpr const char* FILE_NAME = "f.bin";
constexpr const char* SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";

When requests_of(std::string method, std::optional<std::string> range = {}) {
    When when;
    when.method = std::move(method);
    when.range = std::move(range);
    return when;
}

TEST(DownloadContentRange, TotalAfterTheSlashWithBlanksAndPlus) {
    circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
    zelvora::testing::configure_client_for_tests(2s);
    downloader::set_retry_second_for_testing(1ms);
    constexpr uint64_t SIZE = 1000;
    struct Case {
        const char* value;
        bool read;  // false: no total, and with no other source the download fails
    };
    const Case cases[] = {
        {"bytes 0-0/1000", true},   {"bytes 0-0/+1000", true},   {"bytes 0-0/ \t1000", true},
        {"bytes 0-0/ +1000", true}, {"bytes 0-0/+ 1000", false}, {"bytes 0-0/++1000", false},
        {"bytes 0-0/-1000", false}, {"bytes 0-0/1000x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TestMirror mirror;
        const FileContent content = FileContent::generated(SIZE, 71);
        mirror.add_file("/file.bin", content);
        // HEAD gives no size, and the record has none: only the probe can give it.
        Fault head_405;
        head_405.status = 405;
        mirror.add_fault("/file.bin", head_405, requests_of("HEAD"));
        Fault probe;
        probe.headers = {header_set("Content-Range", c.value)};
        mirror.add_fault("/file.bin", probe, requests_of("GET", "bytes=0-0"));

        TempDir dir("content-range");
        auto runtime = platform::Runtime::build().value();
        auto recorder = std::make_shared<StatusRecorder>();
        auto handle = downloader::spawn_download(
            runtime->handle(),
            zelvora::testing::mirror_record(mirror.url("/file.bin"), FILE_NAME, 0), dir.path(),
            downloader::DownloadMethod::Http, platform::RepaintHandle(recorder));
        recorder->attach(&handle.status_rx);
        ASSERT_TRUE(wait_until([&] { return handle.status_rx.is_closed(); }, 60s));
        const auto statuses = recorder->statuses();
        ASSERT_FALSE(statuses.empty());

        if (!c.read) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
            EXPECT_EQ(statuses.back().message, SIZE_TEXT);
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        EXPECT_EQ(statuses.front().total, SIZE);
        EXPECT_EQ(statuses.front().chunks.size(), 5u) << "the probe was answered with 206";
        EXPECT_EQ(zelvora::testing::read_whole_file(dir / FILE_NAME), content.bytes());
    }
}

}  // namespace
