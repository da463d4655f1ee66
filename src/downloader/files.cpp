#include "downloader/files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/ascii.hpp"

namespace zelvora::downloader {

uint64_t chunk_count_for(uint64_t total, bool ranges_supported) {
    if (total == 0) {
        return 0;
    }
    return ranges_supported ? std::min(total, MAX_CHUNKS) : 1;
}

std::vector<ChunkRange> plan_chunk_ranges(uint64_t total, uint64_t count) {
    std::vector<ChunkRange> ranges;
    if (count == 0) {
        return ranges;
    }
    const uint64_t chunk_size = total / count;
    ranges.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t start = i * chunk_size;
        const uint64_t end = (i + 1 == count ? total : (i + 1) * chunk_size) - 1;
        ranges.push_back({start, end});
    }
    return ranges;
}

std::vector<uint64_t> part_sizes(const std::vector<ChunkRange>& ranges) {
    std::vector<uint64_t> sizes;
    sizes.reserve(ranges.size());
    for (const ChunkRange& range : ranges) {
        sizes.push_back(range.length());
    }
    return sizes;
}

std::optional<std::string> usable_file_name(std::string_view filename) {
    const std::size_t separator = filename.find_last_of("/\\");
    const std::string_view name =
        separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    const bool has_meaningful_char = name.find_first_not_of(". ") != std::string_view::npos;
    if (!has_meaningful_char || name.find(':') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name);
}

std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view name,
                                uint64_t index) {
    return dir / fmt::format("{}.part{}", name, index);
}

std::vector<std::filesystem::path> part_paths(const std::filesystem::path& dir,
                                              std::string_view name, uint64_t count) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        paths.push_back(part_path(dir, name, i));
    }
    return paths;
}

std::filesystem::path download_info_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / fmt::format("{}.download_info", name);
}

std::filesystem::path target_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / std::string(name);
}

std::filesystem::path legacy_tmp_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / fmt::format("{}.tmp", name);
}

std::filesystem::path target_lock_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / fmt::format("{}.download_lock", name);
}

std::string download_info_text(std::string_view filename, uint64_t total) {
    return fmt::format("file={}\nstatus=InProgress\ntotal_bytes={}\n", filename, total);
}

std::optional<DownloadInfo> parse_download_info(std::string_view text) {
    constexpr std::string_view FILE_KEY = "file=";
    constexpr std::string_view MIDDLE = "\nstatus=InProgress\ntotal_bytes=";
    if (!text.starts_with(FILE_KEY) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    // The record's filename may itself hold line feeds, so the last status line is the one.
    const size_t middle = text.rfind(MIDDLE);
    if (middle == std::string_view::npos || middle < FILE_KEY.size()) {
        return std::nullopt;
    }
    const std::string_view digits =
        text.substr(middle + MIDDLE.size(), text.size() - 1 - middle - MIDDLE.size());
    // Only the writer's own spelling of the total: no sign, no leading zeros.
    const auto total = digits.size() > 1 && digits.front() == '0'
                           ? std::nullopt
                           : platform::ascii::parse_decimal(digits);
    if (!total) {
        return std::nullopt;
    }
    return DownloadInfo{std::string(text.substr(FILE_KEY.size(), middle - FILE_KEY.size())),
                        *total};
}

}  // namespace zelvora::downloader
