#pragma once
// Notifier: wakes the waits that are registered at the moment of the notification.
//
// Supports:
//  - notifying from any thread; every `NotifiedEvent` made before the notification sees it;
//  - waiting for a notification in `wait_first` together with other events.
// Does not:
//  - store a notification for later: a wait registered after it does not see it (there is no
//    permit, unlike a semaphore);
//  - carry a value with the notification.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/wait_first.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform {

// `notify_waiters` wakes only the waits registered at that moment and stores nothing for later.
class Notify {
  public:
    void notify_waiters();
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    WakeList& waiters() { return waiters_; }

  private:
    std::atomic<uint64_t> generation_{0};
    WakeList waiters_;
};

// A wait for a notification, registered when the event is made: a notification sent before that
// is not seen.
class NotifiedEvent final : public Event {
  public:
    explicit NotifiedEvent(Notify& n) : notify_(n), generation_(n.generation()) {}
    ~NotifiedEvent() override { unsubscribe(); }
    bool ready() override { return notify_.generation() != generation_; }
    void subscribe(const std::shared_ptr<Waker>& waker) override;
    void unsubscribe() override;

  private:
    Notify& notify_;
    uint64_t generation_;
    uint64_t key_ = 0;
};

}  // namespace zelvora::platform
