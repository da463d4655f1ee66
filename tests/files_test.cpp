/*
 * Tests the download file helpers as pure functions on values, without touching a disk.
 * chunk_count_for chooses how many chunks a total gets, plan_chunk_ranges splits the total into
 * inclusive byte ranges, and part_sizes measures those ranges back. usable_file_name turns a
 * record's filename into a single plain name or refuses it. That name is then the input to the
 * builders of the target, info, temporary and part paths in the output folder. download_info_text
 * writes the three-line info text, and parse_download_info accepts only text in exactly that
 * shape.
 */
#include "downloader/files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zelvora::downloader {
namespace {

// Ranges are inclusive start/end pairs. The chunk size is total / count, and the last chunk also
// takes the remainder: for 103 and 5 the size is 20, so four chunks of 20 are followed by 80..102,
// which holds 23.
TEST(ChunkPlan, EdgeCases) {
    struct Case {
        uint64_t total;
        uint64_t count;
        std::vector<ChunkRange> ranges;
        std::vector<uint64_t> sizes;
    };
    // For a total of 2^64 − 1 in 5 chunks the size is 3689348814741910323 with no remainder, so
    // all five chunks are equal and the last ends at total − 1, which is wrap − 1.
    constexpr uint64_t wrap = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {
        {103, 5, {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 102}}, {20, 20, 20, 20, 23}},
        {7, 5, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 6}}, {1, 1, 1, 1, 3}},
        {5, 5, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {1, 1, 1, 1, 1}},
        {1, 1, {{0, 0}}, {1}},
        {103, 1, {{0, 102}}, {103}},
        // chunk_size 0: four empty chunks with end one below start, the last one takes all.
        {3, 5, {{0, wrap}, {0, wrap}, {0, wrap}, {0, wrap}, {0, 2}}, {0, 0, 0, 0, 3}},
        {wrap,
         5,
         {{0, 3689348814741910322u},
          {3689348814741910323u, 7378697629483820645u},
          {7378697629483820646u, 11068046444225730968u},
          {11068046444225730969u, 14757395258967641291u},
          {14757395258967641292u, wrap - 1}},
         {3689348814741910323u, 3689348814741910323u, 3689348814741910323u, 3689348814741910323u,
          3689348814741910323u}},
    };
    for (const Case& c : cases) {
        const auto ranges = plan_chunk_ranges(c.total, c.count);
        EXPECT_EQ(ranges, c.ranges) << c.total << "/" << c.count;
        // The expected sizes are end − start + 1 in 64-bit arithmetic, so a range {0, wrap} counts
        // as 0 bytes.
        EXPECT_EQ(part_sizes(ranges), c.sizes) << c.total << "/" << c.count;
    }
    // A count of 0 yields an empty plan rather than any ranges.
    EXPECT_TRUE(plan_chunk_ranges(10, 0).empty());
}

// With the second argument true, the expected count is the smaller of total and MAX_CHUNKS; with
// it false the count is 1, and an empty total gives 0. The loop checks that below MAX_CHUNKS each
// chunk then holds exactly one byte.
TEST(ChunkPlan, CountLeavesNoEmptyChunk) {
    EXPECT_EQ(chunk_count_for(103, true), 5u);
    EXPECT_EQ(chunk_count_for(5, true), 5u);
    EXPECT_EQ(chunk_count_for(103, false), 1u);
    EXPECT_EQ(chunk_count_for(1, false), 1u);
    EXPECT_EQ(chunk_count_for(0, true), 0u);
    EXPECT_EQ(chunk_count_for(0, false), 0u);
    for (uint64_t total = 1; total < MAX_CHUNKS; ++total) {
        const uint64_t count = chunk_count_for(total, true);
        EXPECT_EQ(count, total);
        for (const uint64_t size : part_sizes(plan_chunk_ranges(total, count))) {
            EXPECT_EQ(size, 1u) << total;
        }
    }
}

// The name is the text after the last '/' or '\\'. It is refused when that text is empty, made
// only of dots and spaces, or holds a colon or a NUL byte; the NUL case is built with an explicit
// length so the byte stays inside the string. A drive prefix before a separator goes with the
// path, as in C:\\setup.exe, while leading and inner spaces are kept.
TEST(FileName, KeepsTheTextAfterTheLastSeparator) {
    struct Case {
        std::string filename;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"setup.exe", "setup.exe"},
        {"a/b/setup.exe", "setup.exe"},
        {"a\\b\\setup.exe", "setup.exe"},
        {"a\\b/c\\setup.exe", "setup.exe"},
        {"/etc/passwd", "passwd"},
        {"../../evil.exe", "evil.exe"},
        {" my file .exe", " my file .exe"},
        {".hidden", ".hidden"},
        {"\xE1\x83\xA4\xE1\x83\x90\xE1\x83\x98\xE1\x83\x9A\xE1\x83\x98.bin",
         "\xE1\x83\xA4\xE1\x83\x90\xE1\x83\x98\xE1\x83\x9A\xE1\x83\x98.bin"},
        {"", std::nullopt},
        {"dir/", std::nullopt},
        {"dir\\", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {" . .", std::nullopt},
        {"   ", std::nullopt},
        {"C:", std::nullopt},
        {"C:setup.exe", std::nullopt},
        {"C:\\setup.exe", "setup.exe"},
        {"file:stream", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usable_file_name(c.filename), c.name) << c.filename;
    }
}

// Each path is the output folder joined with the name plus a suffix, and the part index is written
// in decimal without padding, as part12 shows.
TEST(FilePaths, AreTheNameWithItsSuffixesInTheOutputFolder) {
    const std::filesystem::path dir = "/out/downloads";
    const auto name = usable_file_name("sub/dir/setup.exe");
    ASSERT_TRUE(name);
    EXPECT_EQ(target_path(dir, *name), "/out/downloads/setup.exe");
    EXPECT_EQ(download_info_path(dir, *name), "/out/downloads/setup.exe.download_info");
    EXPECT_EQ(legacy_tmp_path(dir, *name), "/out/downloads/setup.exe.tmp");
    EXPECT_EQ(part_path(dir, *name, 0), "/out/downloads/setup.exe.part0");
    // Asking for MAX_CHUNKS part paths yields five of them here, part0 through part4.
    EXPECT_EQ(part_paths(dir, *name, MAX_CHUNKS),
              (std::vector<std::filesystem::path>{
                  "/out/downloads/setup.exe.part0", "/out/downloads/setup.exe.part1",
                  "/out/downloads/setup.exe.part2", "/out/downloads/setup.exe.part3",
                  "/out/downloads/setup.exe.part4"}));
    EXPECT_EQ(part_path(dir, *name, 12), "/out/downloads/setup.exe.part12");
    // Even a name beginning with two dots stays a direct child of the output folder.
    for (const auto& path : part_paths(dir, "..evil", 1)) {
        EXPECT_EQ(path.parent_path(), dir);
    }
}

// The info text keeps the record's filename as given, separators included, not the shortened name;
// the total is written in plain decimal even at 2^64 − 1.
TEST(DownloadInfo, KeepsTheRecordsFilename) {
    EXPECT_EQ(download_info_text("sub\\dir/setup.exe", 103),
              "file=sub\\dir/setup.exe\nstatus=InProgress\ntotal_bytes=103\n");
    EXPECT_EQ(download_info_text("", 18446744073709551615u),
              "file=\nstatus=InProgress\ntotal_bytes=18446744073709551615\n");
}

// A filename holding a newline still reads back intact. Text the writer would never produce is
// refused: empty text, an empty total, no final newline, any status but InProgress, a sign, a
// total above 2^64 − 1, leading zeros, CRLF endings or binary bytes.
TEST(DownloadInfo, ReadsBackOnlyTheThreeLinesItWrites) {
    for (const auto& [filename, total] : {std::pair<std::string, uint64_t>{"a/b.iso", 103},
                                          {"", 18446744073709551615u},
                                          {"two\nlines", 7}}) {
        const auto info = parse_download_info(download_info_text(filename, total));
        ASSERT_TRUE(info.has_value()) << filename;
        EXPECT_EQ(info->filename, filename);
        EXPECT_EQ(info->total, total);
    }
    // The last literal is split after \x7f because a hex escape would otherwise take the following
    // E as one more hex digit.
    for (const char* text :
         {"", "file=a\nstatus=InProgress\ntotal_bytes=\n",
          "file=a\nstatus=InProgress\ntotal_bytes=12", "file=a\nstatus=Done\ntotal_bytes=12\n",
          "file=a\nstatus=InProgress\ntotal_bytes=+12\n",
          "file=a\nstatus=InProgress\ntotal_bytes=18446744073709551616\n",
          // The writer never pads the total, so a padded one is not its text.
          "file=a\nstatus=InProgress\ntotal_bytes=055\n",
          "file=a\nstatus=InProgress\ntotal_bytes=00\n",
          "file=a\r\nstatus=InProgress\r\ntotal_bytes=12\r\n",
          "\x7f"
          "ELF binary bytes of a partial join"}) {
        EXPECT_FALSE(parse_download_info(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace zelvora::downloader
