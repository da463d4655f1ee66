// The total that the "bytes=0-0" probe's Content-Range gives, when nothing else gives a size:
// the number after the last "/" with blanks around it and an optional "+".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"

namespace {

using namespace zelvora::testing::engine_names;

constexpr const char* FILE_NAME = "f.bin";
constexpr const char* SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";

TEST(DownloadContentRange, TotalAfterTheSlashWithBlanksAndPlus) {
    set_up_engine_for_tests();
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
        const RecordedDownload download(
            runtime->handle(), mirror_record(mirror.url("/file.bin"), FILE_NAME, 0), dir.path());
        ASSERT_TRUE(wait_until([&] { return download.handle().status_rx.is_closed(); }, 60s));
        const auto statuses = download.statuses();
        ASSERT_FALSE(statuses.empty());

        if (!c.read) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
            EXPECT_EQ(statuses.back().message, SIZE_TEXT);
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        EXPECT_EQ(statuses.front().total, SIZE);
        EXPECT_EQ(statuses.front().chunks.size(), 5u) << "the probe was answered with 206";
        EXPECT_EQ(read_whole_file(dir / FILE_NAME), content.bytes());
    }
}

}  // namespace
