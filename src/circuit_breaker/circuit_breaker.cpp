#include "circuit_breaker/circuit_breaker.hpp"

#include <limits>
#include <utility>

namespace zelvora::circuit_breaker {

CircuitBreaker::CircuitBreaker(Clock clock)
    : reset_timeout_(RESET_TIMEOUT),
      failure_threshold_(FAILURE_THRESHOLD),
      clock_(std::move(clock)) {}

CircuitBreaker::TimePoint CircuitBreaker::now_locked() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool CircuitBreaker::allow_request() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == BreakerState::Open && opened_at_) {
            const TimePoint now = now_locked();
            const auto elapsed =
                now > *opened_at_ ? now - *opened_at_ : std::chrono::steady_clock::duration::zero();
            if (elapsed >= reset_timeout_) {
                state_ = BreakerState::HalfOpen;
            }
        }
    }
    // A separate hold: the answer reflects what other tasks changed in between.
    std::lock_guard lock(mutex_);
    return state_ != BreakerState::Open;
}

void CircuitBreaker::record_success() {
    std::lock_guard lock(mutex_);
    consecutive_failures_ = 0;
    if (state_ == BreakerState::HalfOpen) {
        state_ = BreakerState::Closed;
    }
}

void CircuitBreaker::record_failure() {
    std::lock_guard lock(mutex_);
    if (consecutive_failures_ < std::numeric_limits<uint32_t>::max()) {
        ++consecutive_failures_;
    }
    if (consecutive_failures_ >= failure_threshold_ || state_ == BreakerState::HalfOpen) {
        state_ = BreakerState::Open;
        opened_at_ = now_locked();
    }
}

BreakerState CircuitBreaker::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

uint32_t CircuitBreaker::consecutive_failures() const {
    std::lock_guard lock(mutex_);
    return consecutive_failures_;
}

std::optional<CircuitBreaker::TimePoint> CircuitBreaker::opened_at() const {
    std::lock_guard lock(mutex_);
    return opened_at_;
}

void CircuitBreaker::reset_for_testing(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    opened_at_.reset();
    consecutive_failures_ = 0;
    state_ = BreakerState::Closed;
}

CircuitBreaker& CIRCUIT_BREAKER() {
    static CircuitBreaker breaker;
    return breaker;
}

}  // namespace zelvora::circuit_breaker
