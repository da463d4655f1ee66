#include "downloader/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "downloader/azure_blob_sdk.hpp"
#include "downloader/detail/attempt.hpp"
#include "downloader/files.hpp"
#include "downloader/mirror_uri.hpp"
#include "downloader/part_files.hpp"
#include "downloader/progress.hpp"
#include "downloader/retry.hpp"
#include "downloader/target_lock.hpp"
#include "platform/expected.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;

DownloadHandle spawn_download(const platform::RuntimeHandle& runtime, api::ZelvoraDownload record,
                              std::filesystem::path output_dir, DownloadMethod method,
                              platform::RepaintHandle repaint, bool start_anew) {
    auto [status_tx, status_rx] = platform::watch_channel(DownloadStatus::initial());
    auto resume_notify = std::make_shared<platform::Notify>();
    platform::CancellationToken cancel_token;
    auto paused = std::make_shared<std::atomic<bool>>(false);

    const std::string* uri = choose_mirror_uri(record);
    log::info(target::DOWNLOADER, "start  backend={}  file={}  size={}  uri={}", name(method),
              record.filename, record.size,
              uri != nullptr ? platform::http::url_for_display(*uri) : "<none>");

    // Queued now, on the caller's thread: a download started later in this process waits behind
    // this one, and one started earlier goes first.
    std::optional<TargetTurn> turn;
    if (const auto name = usable_file_name(record.filename)) {
        turn.emplace(output_dir, *name);
    }
    DownloadJob job{
        .record = std::move(record),
        .output_dir = std::move(output_dir),
        .status_tx = std::move(status_tx),
        .paused = paused,
        .resume_notify = resume_notify,
        .cancel_token = cancel_token,
        .repaint = std::move(repaint),
        .method = method,
        .start_anew = start_anew,
        .turn = std::move(turn),
    };
    // Nobody awaits the task: it runs until it returns or the runtime shuts down.
    (void)runtime.spawn([job = std::move(job)]() mutable { download_task(std::move(job)); });

    return DownloadHandle{
        .status_rx = std::move(status_rx),
        .resume_notify = std::move(resume_notify),
        .cancel_token = std::move(cancel_token),
        .paused = std::move(paused),
    };
}

namespace {

// None when the record has no usable name: such a download touches no file at all.
[[nodiscard]] std::expected<std::optional<TargetLock>, DownloadError> hold_job_target(
    DownloadJob& job) {
    const std::optional<std::string> name = usable_file_name(job.record.filename);
    if (!name) {
        return std::nullopt;
    }
    TargetTurn turn = job.turn ? std::move(*job.turn) : TargetTurn(job.output_dir, *name);
    job.turn.reset();
    return platform::transform(
        hold_target(std::move(turn), job.cancel_token),
        [](TargetLock&& held) { return std::optional<TargetLock>(std::move(held)); });
}

// Restart's removal, done by the new task once it holds the target: the task before it may
// create a part file up to its very end, and another program's download may hold the files.
// Failures change nothing.
void remove_parts_for_restart(const DownloadJob& job) {
    const std::optional<std::string> name = usable_file_name(job.record.filename);
    if (!name) {
        return;
    }
    (void)platform::join_blocking(
        [dir = job.output_dir, name = *name] { (void)remove_part_files(dir, name); });
}

}  // namespace

void download_task(DownloadJob job) {
    log::debug(target::DOWNLOADER, "download task started");
    if (job.method == DownloadMethod::AzureBlobSdk) {
        warn_azure_blob_sdk_fallback();
    }
    std::expected<void, DownloadError> result;
    {
        // Held for the whole run: the lock goes with `held`.
        const auto held = hold_job_target(job);
        result = platform::and_then(held, [&](const std::optional<TargetLock>&) {
            if (job.start_anew) {
                remove_parts_for_restart(job);
            }
            return run_with_retry(job);
        });
    }
    if (!result) {
        const std::string text = result.error().message();
        log::warn(target::DOWNLOADER, "download task ended with error: {}", text);
        const bool cancelled = result.error().kind() == ErrorKind::Cancelled;
        publish_derived(job.status_tx, job.repaint, [&](DownloadStatus& status) {
            status.phase = cancelled ? DownloadPhase::cancelled() : DownloadPhase::failed();
            status.message = text;
        });
    } else {
        log::info(target::DOWNLOADER, "download task finished successfully");
    }
    // Dropped here rather than by the caller, so that the status channel is closed by the time
    // the task ends.
    DownloadJob finished = std::move(job);
}

namespace {

uint64_t current_downloaded(const StatusSender& tx) {
    return tx.read([](const DownloadStatus& status) { return status.downloaded; });
}

uint64_t backoff_secs(uint32_t consecutive_failures) {
    const uint64_t cap = static_cast<uint64_t>(MAX_BACKOFF.count());
    const uint32_t exponent = consecutive_failures - 1;
    return exponent >= 63 ? cap : std::min(uint64_t{1} << exponent, cap);
}

[[nodiscard]] std::expected<void, DownloadError> wait_retry_secs(
    uint64_t secs, const platform::CancellationToken& token) {
    return sleep_or_cancel(
        std::chrono::milliseconds(static_cast<int64_t>(secs) * retry_second().count()), token);
}

}  // namespace

std::expected<void, DownloadError> run_with_retry(DownloadJob& job) {
    uint32_t consecutive_failures = 0;
    for (;;) {
        const uint64_t bytes_before = current_downloaded(job.status_tx);
        log::debug(target::DOWNLOADER, "attempt  consecutive_failures={}  bytes_before={}",
                   consecutive_failures, bytes_before);

        auto result = download_attempt(job);
        if (result) {
            return {};
        }
        DownloadError error = std::move(result.error());

        std::expected<void, DownloadError> waited;
        switch (error.kind()) {
            case ErrorKind::HashMismatch:
            case ErrorKind::NoCdnUri:
                return std::unexpected(std::move(error));
            case ErrorKind::Cancelled:
                log::info(target::DOWNLOADER, "run_with_retry cancelled");
                return std::unexpected(std::move(error));
            case ErrorKind::CircuitOpen: {
                ++consecutive_failures;
                if (consecutive_failures >= MAX_CONSECUTIVE_FAILURES) {
                    return std::unexpected(std::move(error));
                }
                const auto delay = static_cast<uint64_t>(CIRCUIT_OPEN_DELAY.count());
                // The message stays what it is: the breaker's refusal is not shown as the reason.
                publish_derived(job.status_tx, job.repaint, [&](DownloadStatus& status) {
                    status.phase = DownloadPhase::retrying(consecutive_failures, delay);
                });
                waited = wait_retry_secs(delay, job.cancel_token);
                break;
            }
            case ErrorKind::Network:
            case ErrorKind::Io:
            case ErrorKind::Assembly:
            case ErrorKind::Other: {
                if (error.is_final()) {
                    return std::unexpected(std::move(error));
                }
                const std::string text = error.message();
                const uint64_t bytes_after = current_downloaded(job.status_tx);
                uint32_t attempt = 0;
                uint64_t delay = 0;
                if (bytes_after > bytes_before) {
                    log::debug(target::DOWNLOADER,
                               "soft reconnect  +{}B  resetting backoff  err: {}",
                               bytes_after - bytes_before, text);
                    consecutive_failures = 0;
                    attempt = 0;
                    delay = static_cast<uint64_t>(SOFT_RECONNECT_DELAY.count());
                } else {
                    ++consecutive_failures;
                    log::warn(target::DOWNLOADER, "no progress  consecutive_failures={}  err: {}",
                              consecutive_failures, text);
                    if (consecutive_failures >= MAX_CONSECUTIVE_FAILURES) {
                        return std::unexpected(std::move(error));
                    }
                    attempt = consecutive_failures;
                    delay = backoff_secs(consecutive_failures);
                }
                publish_derived(job.status_tx, job.repaint, [&](DownloadStatus& status) {
                    status.phase = DownloadPhase::retrying(attempt, delay);
                    status.message = text;
                });
                waited = wait_retry_secs(delay, job.cancel_token);
                break;
            }
        }
        if (!waited) {
            return std::unexpected(DownloadError::cancelled());
        }
    }
}

}  // namespace zelvora::downloader
