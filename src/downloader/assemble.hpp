#pragma once
// Joins the part files, in index order, into the .download_info file and renames it over the
// target file. Part files are removed only after the rename succeeded.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

inline constexpr size_t ASSEMBLE_BUFFER_SIZE = 1'048'576;

// Blocking job. Every part must hold its chunk's length, and the joined file their sum. After
// the rename the part names of every index of the target are removed, not only the given ones.
// A cancellation found by the job is IoError::cancelled().
[[nodiscard]] std::expected<void, platform::IoError> assemble_parts(
    std::filesystem::path output_path, std::vector<std::filesystem::path> part_paths,
    std::vector<uint64_t> part_lengths, std::filesystem::path target_path,
    platform::CancellationToken token);

}  // namespace zelvora::downloader
