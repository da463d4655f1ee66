#pragma once
// The files of one download in the output folder: the chunk plan, the one name the record's
// `filename` yields, the paths built from it, and the information file's text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::downloader {

// One chunk of the file: an inclusive byte range. An empty chunk has `end` one below `start`.
struct ChunkRange {
    uint64_t start = 0;
    uint64_t end = 0;

    // Wraps on purpose, so that the empty chunk has length 0.
    constexpr uint64_t length() const { return end - start + 1; }

    bool operator==(const ChunkRange&) const = default;
};

// Chunks with byte ranges; without them a download has a single chunk. Restart and the clean-up
// always handle the part names of indexes 0 to MAX_CHUNKS - 1.
inline constexpr uint64_t MAX_CHUNKS = 5;

// How many chunks to plan: 1 without byte ranges, otherwise MAX_CHUNKS, but never more than the
// file has bytes, so that no planned chunk is empty (an empty chunk leaves no part file for the
// assembly to join). 0 for an empty file, which the caller refuses before planning.
uint64_t chunk_count_for(uint64_t total, bool ranges_supported);

// Every chunk but the last has total / count bytes; the last takes the rest. A count of 0 gives
// an empty plan.
std::vector<ChunkRange> plan_chunk_ranges(uint64_t total, uint64_t count);

std::vector<uint64_t> part_sizes(const std::vector<ChunkRange>& ranges);

// The name used in the output folder: the text after the last "/" or "\" of the record's
// filename, when it has a character other than "." and blank and no ":" (nor a NUL byte, which
// would cut the path short). None when no usable name remains.
std::optional<std::string> usable_file_name(std::string_view filename);

// Paths in the output folder `dir` for the usable name `name`.
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view name,
                                uint64_t index);
std::vector<std::filesystem::path> part_paths(const std::filesystem::path& dir,
                                              std::string_view name, uint64_t count);
std::filesystem::path download_info_path(const std::filesystem::path& dir, std::string_view name);
std::filesystem::path target_path(const std::filesystem::path& dir, std::string_view name);
std::filesystem::path legacy_tmp_path(const std::filesystem::path& dir, std::string_view name);
// Exists only while a download task of the target runs; it holds the task's advisory lock.
std::filesystem::path target_lock_path(const std::filesystem::path& dir, std::string_view name);

// The text of the ".download_info" file; `filename` is the record's own, not the usable name.
std::string download_info_text(std::string_view filename, uint64_t total);

// What a well-formed information text names: exactly the three lines of download_info_text.
struct DownloadInfo {
    std::string filename;
    uint64_t total = 0;
};
std::optional<DownloadInfo> parse_download_info(std::string_view text);

}  // namespace zelvora::downloader
