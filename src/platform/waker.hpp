#pragma once
// Waking: how every wait of the runtime sleeps and is woken.
//
// Supports:
//  - waking from any thread at any time: before the sleep (the wake is kept for it) and after the
//    waiter has stopped waiting (the wake is then harmless);
//  - lists of wakers that are woken together, outside the list's lock.
// Does not:
//  - count wakes: several wakes before a sleep end that one sleep;
//  - wake the wakers of a list in any particular order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelvora::platform {

using Clock = std::chrono::steady_clock;

// Something that a waiting thread can be woken through. `wake` may be called from any thread at
// any time, also after the waiter stopped waiting.
class Waker {
  public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
};

// Wakes one thread that sleeps on a condition variable; a wake before the sleep is not lost.
class ThreadWaker final : public Waker {
  public:
    void wake() override;
    // Sleeps until woken or until the deadline; consumes a pending wake.
    void wait(std::optional<Clock::time_point> deadline);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// A list of registered wakers; `wake_all` wakes those registered at that moment.
class WakeList {
  public:
    uint64_t add(std::shared_ptr<Waker> waker);
    void remove(uint64_t key);
    void wake_all();

  private:
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::shared_ptr<Waker>>> wakers_;
    uint64_t next_key_ = 1;
};

}  // namespace zelvora::platform
