// Content-Range read as text, both ways; and end to end, the total that the "bytes=0-0" probe's
// Content-Range gives when nothing else gives a size.
#include "platform/http/content_range.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/engine_fixture.hpp"

namespace {

using namespace zelvora::test::engine_names;

// The name the finished download is written under in the temporary folder, read back to compare
// its bytes.
constexpr const char* FILE_NAME = "f.bin";
// Compared as the whole message, so any change of wording in the engine's failure text fails the
// test.
constexpr const char* SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";

using platform::http::content_range_total;
using platform::http::ContentRange;
using platform::http::parse_content_range;

// The number after the last "/" (or the whole value), blanks around it, an optional "+".
TEST(ContentRangeText, ProbeTotal) {
    struct Case {
        std::string_view value;
        uint64_t total;
    };
    // Zero is the answer for "no total". The value 18446744073709551615 is UINT64_MAX and is kept,
    // while one more overflows to 0 rather than wrapping. A sign must touch the digits: "+1000"
    // passes, "+ 1000" does not. The NUL case is built with an explicit length of 15, since a
    // plain literal would end at the NUL and read as the valid "bytes 0-0/1000".
    const Case cases[] = {
        {"bytes 0-0/1000", 1000},
        {"bytes */1000", 1000},
        {"1000", 1000},
        {"bytes 0-0/ +1000\t", 1000},
        {"a/b/1000", 1000},
        {"bytes 0-0/18446744073709551615", UINT64_MAX},
        {"bytes 0-0/18446744073709551616", 0},
        {"bytes 0-0/*", 0},
        {"bytes 0-0/", 0},
        {"", 0},
        {"bytes 0-0/+ 1000", 0},
        {"bytes 0-0/-1000", 0},
        {"bytes 0-0/1 000", 0},
        {"bytes 0-0/1000x", 0},
        {std::string_view("bytes 0-0/1000\0", 15), 0},
        {"bytes 0-0/1000\x7f", 0},
        {"bytes 0-0/1000\xc2\xa0", 0},  // not visible ASCII, whatever follows the number
        {"bytes 0-0/\v1000", 0},
        {"bytes\x01 0-0/1000", 0},  // before the slash too
    };
    for (const Case& c : cases) {
        // The trace labels each failure with the value under test; the string copy keeps any NUL
        // the view holds.
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(content_range_total(c.value), c.total);
    }
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*", and nothing looser.
TEST(ContentRangeText, PartialAnswerRange) {
    using R = std::optional<ContentRange>;
    // Wraps the three fields into an engaged optional so each row reads as one value.
    const auto range = [](uint64_t first, uint64_t last, std::optional<uint64_t> total) {
        return R(ContentRange{first, last, total});
    };
    struct Case {
        std::string_view value;
        R expected;
    };
    // The keyword is matched without regard to case ("BYTES"), and blanks are allowed around the
    // whole value and after the keyword. The last byte must lie below the total: "0-99/100" is
    // kept, "0-100/100" refused. UINT64_MAX - 1 as the last byte therefore still fits a total of
    // UINT64_MAX. A "*" is taken for the total but never for the range.
    const Case cases[] = {
        {"bytes 0-99/1000", range(0, 99, 1000)},
        {"BYTES 200-399/1000", range(200, 399, 1000)},
        {" \tbytes \t5-5/*\t ", range(5, 5, std::nullopt)},
        {"bytes\t0-99/1000", range(0, 99, 1000)},
        {"bytes 0-99/100", range(0, 99, 100)},
        {"bytes 0-18446744073709551614/18446744073709551615", range(0, UINT64_MAX - 1, UINT64_MAX)},
        {"bytes 0-18446744073709551615/*", range(0, UINT64_MAX, std::nullopt)},
        {"bytes 0-100/100", std::nullopt},  // last byte beyond the file
        {"bytes 9-5/100", std::nullopt},
        {"bytes 0-99/0", std::nullopt},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"bytes=0-99/1000", std::nullopt},
        {"bytes0-99/1000", std::nullopt},
        {"bits 0-99/1000", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes ", std::nullopt},
        {"", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes -99/1000", std::nullopt},
        {"bytes 0-/1000", std::nullopt},
        {"bytes */1000", std::nullopt},
        {"bytes 0-99/+1000", std::nullopt},
        {"bytes +0-99/1000", std::nullopt},
        {"bytes 0-99/ 1000", std::nullopt},
        {"bytes 0 -99/1000", std::nullopt},
        {"bytes 0-99/1000/1000", std::nullopt},
        {"bytes 1/2-3", std::nullopt},
        {"bytes 0-9,20-29/1000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        const R got = parse_content_range(c.value);
        // ASSERT ends the test on a mismatch of presence, so the fields below are dereferenced
        // only when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->first, c.expected->first);
            EXPECT_EQ(got->last, c.expected->last);
            EXPECT_EQ(got->total, c.expected->total);
        }
    }
}

// The engine's reading of the probe's total, end to end. Blanks and one "+" touching the digits
// are taken. "+ 1000", "++1000", "-1000" and a trailing letter leave the size unknown.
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
        // A fresh mirror per case, so one case's faults never reach the next.
        TestMirror mirror;
        const FileContent content = FileContent::generated(SIZE, 71);
        mirror.add_file("/file.bin", content);
        // HEAD gives no size, and the record has none: only the probe can give it.
        Fault head_405;
        head_405.status = 405;
        mirror.add_fault("/file.bin", head_405, requests_of("HEAD"));
        Fault probe;
        probe.headers = {header_set("Content-Range", c.value)};
        // Matches only the "bytes=0-0" probe, so the chunk requests that follow get the mirror's
        // normal answers.
        mirror.add_fault("/file.bin", probe, requests_of("GET", "bytes=0-0"));

        TempDir dir("content-range");
        auto runtime = platform::Runtime::build().value();
        const RecordedDownload download(
            runtime->handle(), mirror_record(mirror.url("/file.bin"), FILE_NAME, 0), dir.path());
        // ASSERT inside the loop ends the whole test, skipping the later cases, if a download does
        // not end within 60 s.
        ASSERT_TRUE(wait_until([&] { return download.handle().status_rx.is_closed(); }, 60s));
        const auto statuses = download.statuses();
        ASSERT_FALSE(statuses.empty());

        // No file exists after a failure, so the byte checks are skipped.
        if (!c.read) {
            EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Failed);
            EXPECT_EQ(statuses.back().message, SIZE_TEXT);
            continue;
        }
        EXPECT_EQ(statuses.back().phase.kind, PhaseKind::Done);
        // The first status already carries 1000, so the size was known from the probe before any
        // chunk was asked for.
        EXPECT_EQ(statuses.front().total, SIZE);
        // Five chunks show the file was split into ranges, which needs the 206 the mirror gave the
        // probe.
        EXPECT_EQ(statuses.front().chunks.size(), 5u) << "the probe was answered with 206";
        EXPECT_EQ(read_whole_file(dir / FILE_NAME), content.bytes());
    }
}

}  // namespace
