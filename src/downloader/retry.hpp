#pragma once
// Waiting between attempts.
#include <chrono>
#include <expected>

#include "downloader/error.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

inline constexpr uint32_t MAX_CONSECUTIVE_FAILURES = 5;
inline constexpr std::chrono::seconds MAX_BACKOFF{60};
inline constexpr std::chrono::seconds SOFT_RECONNECT_DELAY{1};
inline constexpr std::chrono::seconds CIRCUIT_OPEN_DELAY{30};

// Success once the delay has passed, Cancelled as soon as the token fires; each look takes the two
// in a random order.
[[nodiscard]] std::expected<void, DownloadError> sleep_or_cancel(
    std::chrono::milliseconds delay, const platform::CancellationToken& token);

// Test-only: how long one second of the retry loop's waits lasts (production: 1000 ms).
void set_retry_second_for_testing(std::chrono::milliseconds one_second);
std::chrono::milliseconds retry_second();

}  // namespace zelvora::downloader
