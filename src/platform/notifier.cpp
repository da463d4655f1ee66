#include "platform/notifier.hpp"

namespace zelvora::platform {

void Notify::notify_waiters() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    waiters_.wake_all();
}

void NotifiedEvent::subscribe(const std::shared_ptr<Waker>& waker) {
    key_ = notify_.waiters().add(waker);
}

void NotifiedEvent::unsubscribe() {
    if (key_) {
        notify_.waiters().remove(key_);
        key_ = 0;
    }
}

}  // namespace zelvora::platform
