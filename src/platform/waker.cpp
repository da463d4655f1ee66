/*
 * Puts a thread to sleep on a condition variable until wake sets a flag, and keeps a keyed list of
 * wakers. wake_all copies the list under its lock and calls each waker after releasing it.
 */
#include "platform/waker.hpp"

#include <algorithm>

namespace zelvora::platform {

void ThreadWaker::wake() {
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    cv_.notify_all();
}

void ThreadWaker::wait(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
        cv_.wait_until(lock, *deadline, [&] { return notified_; });
    } else {
        cv_.wait(lock, [&] { return notified_; });
    }
    // The flag is also cleared after a timeout, so a wake that arrived just as the deadline passed
    // is used up here.
    notified_ = false;
}

uint64_t WakeList::add(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    // Keys start at 1, so 0 can mean "not subscribed" to callers such as CancelledEvent.
    uint64_t key = next_key_++;
    wakers_.emplace_back(key, std::move(waker));
    return key;
}

void WakeList::remove(uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(wakers_.begin(), wakers_.end(), [&](const auto& p) { return p.first == key; });
    if (it != wakers_.end()) {
        *it = std::move(wakers_.back());
        wakers_.pop_back();
    }
}

void WakeList::wake_all() {
    std::vector<std::shared_ptr<Waker>> copy;
    {
        std::lock_guard lock(mutex_);
        copy.reserve(wakers_.size());
        for (auto& p : wakers_) {
            copy.push_back(p.second);
        }
    }
    // Woken outside the lock: a waker may take locks of its own.
    for (auto& w : copy) {
        w->wake();
    }
}

}  // namespace zelvora::platform
