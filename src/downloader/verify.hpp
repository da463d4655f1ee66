#pragma once
// The check of a finished download: the digest of the joined target file, taken on the blocking
// pool while the window shows how far it has got.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "downloader/error.hpp"
#include "downloader/handle.hpp"
#include "platform/io_error.hpp"

namespace zelvora::downloader {

inline constexpr size_t HASH_BUFFER_SIZE = 262'144;
// Percentage points of the file between two Verifying statuses.
inline constexpr uint8_t VERIFY_REPORT_STEP = 5;

// Blocking job: the file's digest in lower-case hex, by the algorithm the attempt took from the
// record; `downloaded` and `total` go unchanged into the Verifying statuses.
[[nodiscard]] std::expected<std::string, platform::IoError> verify_file_hash(
    std::filesystem::path path, platform::CancellationToken token, std::string algorithm,
    StatusSender status_tx, platform::RepaintHandle repaint, uint64_t downloaded, uint64_t total);

// The attempt's error when the job ended without an answer.
DownloadError verify_panic_error(const platform::JoinError& e);

}  // namespace zelvora::downloader
