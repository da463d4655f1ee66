#pragma once
// The one circuit breaker of the process: it keeps every download from asking the mirrors while
// they keep failing, and lets requests through again once it has waited.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace zelvora::circuit_breaker {

enum class BreakerState : uint8_t { Closed, Open, HalfOpen };

// Guards the ranged chunk requests of every download of the process: after
// `failure_threshold` counted failures in a row it refuses requests until `reset_timeout` has
// passed, then lets them through as HalfOpen until the next reported outcome decides.
class CircuitBreaker {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::chrono::steady_clock::duration RESET_TIMEOUT = std::chrono::seconds(30);
    static constexpr uint32_t FAILURE_THRESHOLD = 5;

    // An empty clock means the monotonic system clock.
    explicit CircuitBreaker(Clock clock = {});

    CircuitBreaker(const CircuitBreaker&) = delete;
    CircuitBreaker& operator=(const CircuitBreaker&) = delete;

    bool allow_request();
    void record_success();
    void record_failure();

    BreakerState state() const;
    uint32_t consecutive_failures() const;
    std::optional<TimePoint> opened_at() const;
    std::chrono::steady_clock::duration reset_timeout() const { return reset_timeout_; }
    uint32_t failure_threshold() const { return failure_threshold_; }

    // Test-only: back to Closed with no failures, with another clock, so that tests sharing the
    // process-wide breaker start from a known state. Production code never resets the breaker.
    void reset_for_testing(Clock clock = {});

  private:
    TimePoint now_locked() const;

    const std::chrono::steady_clock::duration reset_timeout_;
    const uint32_t failure_threshold_;

    mutable std::mutex mutex_;
    Clock clock_;
    std::optional<TimePoint> opened_at_;
    uint32_t consecutive_failures_ = 0;
    BreakerState state_ = BreakerState::Closed;
};

// The process-wide breaker, built on first use.
CircuitBreaker& CIRCUIT_BREAKER();

}  // namespace zelvora::circuit_breaker
