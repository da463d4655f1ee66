#pragma once
// Starting a download, the download task and its retry loop (one attempt:
// downloader/detail/attempt.hpp).
#include <expected>
#include <filesystem>

#include "api/zelvora_download.hpp"
#include "downloader/error.hpp"
#include "downloader/handle.hpp"

namespace zelvora::downloader {

// Creates the status channel, notifier, token and flag, logs the start record, starts
// download_task and returns the handle. Never fails. `start_anew` is Restart's: see DownloadJob.
DownloadHandle spawn_download(const platform::RuntimeHandle& runtime, api::ZelvoraDownload record,
                              std::filesystem::path output_dir, DownloadMethod method,
                              platform::RepaintHandle repaint, bool start_anew = false);

// The body of the download's task; owns the job.
void download_task(DownloadJob job);

[[nodiscard]] std::expected<void, DownloadError> run_with_retry(DownloadJob& job);

}  // namespace zelvora::downloader
