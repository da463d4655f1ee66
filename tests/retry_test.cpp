// The cancellable wait between attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "downloader/retry.hpp"
#include "platform/runtime.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::Clock;

TEST(EngineRetry, SleepOrCancel) {
    CancellationToken already;
    already.cancel();
    // A token that is already cancelled returns at once instead of waiting the 60 seconds.
    EXPECT_EQ(sleep_or_cancel(60s, already), std::unexpected(DownloadError::cancelled()));

    EXPECT_TRUE(sleep_or_cancel(10ms, CancellationToken{}).has_value());

    CancellationToken token;
    // The copy captured by the thread must share its state with token, since its cancel is what
    // ends the wait below.
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto start = Clock::now();
    auto r = sleep_or_cancel(600s, token);
    canceller.join();
    EXPECT_EQ(r, std::unexpected(DownloadError::cancelled()));
    // Far below 600 s: the wait ended because of the cancel and not because the time ran out.
    EXPECT_LT(Clock::now() - start, 60s);
}

TEST(EngineRetry, RetrySecondCanBeSetForTesting) {
    EXPECT_EQ(retry_second(), 1000ms);
    set_retry_second_for_testing(5ms);
    EXPECT_EQ(retry_second(), 5ms);
    // Set back so that later tests see the default checked at the start.
    set_retry_second_for_testing(1000ms);
}
