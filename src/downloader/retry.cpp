#include "downloader/retry.hpp"

#include <atomic>

namespace zelvora::downloader {

namespace {
std::atomic<int64_t> retry_second_ms{1000};
}

std::expected<void, DownloadError> sleep_or_cancel(std::chrono::milliseconds delay,
                                                   const platform::CancellationToken& token) {
    platform::TimerEvent elapsed(delay);
    platform::CancelledEvent cancelled(token);
    if (platform::wait_first_random({&elapsed, &cancelled}) == 0) {
        return {};
    }
    return std::unexpected(DownloadError::cancelled());
}

void set_retry_second_for_testing(std::chrono::milliseconds one_second) {
    retry_second_ms.store(one_second.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds retry_second() {
    return std::chrono::milliseconds(retry_second_ms.load(std::memory_order_relaxed));
}

}  // namespace zelvora::downloader
