#pragma once
// Digest of the joined target file, with Verifying statuses every 5 percentage points.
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
inline constexpr uint8_t VERIFY_REPORT_STEP = 5;

// Blocking job: lower-case hex digest (SHA-512 when `algorithm` is exactly "sha512", else SHA-256).
[[nodiscard]] std::expected<std::string, platform::IoError> verify_file_hash(
    std::filesystem::path path, platform::CancellationToken token, std::string algorithm,
    StatusSender status_tx, platform::RepaintHandle repaint, uint64_t downloaded, uint64_t total);

// Other("hash verification thread panicked: {}").
DownloadError verify_panic_error(const platform::JoinError& e);

}  // namespace zelvora::downloader
