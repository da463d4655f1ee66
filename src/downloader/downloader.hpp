#pragma once
// Starting a download, the download task and its retry loop (one attempt: downloader/attempt.hpp).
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

// The first of uri_azure_us1, uri_azure_eu1, uri_ge1 that is present and not empty.
const std::string* choose_mirror_uri(const api::ZelvoraDownload& record);

}  // namespace zelvora::downloader
