#pragma once
// One attempt of a download: mirror choice, size and range probes, the plan of chunks, the chunk
// tasks, assembly and verification.
#include <expected>

#include "downloader/error.hpp"
#include "downloader/handle.hpp"

namespace zelvora::downloader {

// One complete attempt, from the mirror choice to the verified target file.
[[nodiscard]] std::expected<void, DownloadError> download_attempt(DownloadJob& job);

}  // namespace zelvora::downloader
