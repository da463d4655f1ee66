#pragma once
// Cancellation tokens.
//
// Supports:
//  - cancelling from any thread; copies of a token share it, and a cancelled token stays
//    cancelled;
//  - child tokens: cancelling a token cancels its children (a child made from a cancelled token
//    starts cancelled), never the reverse;
//  - waiting for a cancel with `CancelledEvent` in `wait_first`, or polling `is_cancelled`.
// Does not:
//  - reset a token or carry a reason for the cancel;
//  - keep children alive: a parent only remembers the children that still exist.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/wait_first.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform {

namespace detail {
struct TokenState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<TokenState>> children;
    WakeList waiters;
};
}  // namespace detail

// Cancelling a token cancels its children (not the reverse); a cancelled token stays cancelled.
// Copies share the same token.
class CancellationToken {
  public:
    CancellationToken();
    void cancel() const;
    bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
    CancellationToken child_token() const;
    uint64_t subscribe(std::shared_ptr<Waker> waker) const;
    void unsubscribe(uint64_t key) const;

  private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

class CancelledEvent final : public Event {
  public:
    explicit CancelledEvent(const CancellationToken& token) : token_(token) {}
    ~CancelledEvent() override { unsubscribe(); }
    bool ready() override { return token_.is_cancelled(); }
    void subscribe(const std::shared_ptr<Waker>& waker) override;
    void unsubscribe() override;

  private:
    CancellationToken token_;
    uint64_t key_ = 0;
};

}  // namespace zelvora::platform
