/*
 * Cancels a token once, wakes its subscribers, then cancels each of its children that still
 * exists, one after another down the tree. New children are linked into the parent's list under
 * the parent's mutex. Subscriptions go straight to the shared WakeList and are keyed by the number
 * it returns.
 */
#include "platform/tokens.hpp"

namespace zelvora::platform {

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    // Only the first cancel goes on; a later or concurrent call returns here and wakes no one.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    state_->waiters.wake_all();
    std::vector<std::weak_ptr<detail::TokenState>> children;
    {
        std::lock_guard lock(state_->mutex);
        // The list is emptied and the children are cancelled after the lock is released.
        children.swap(state_->children);
    }
    for (auto& w : children) {
        if (auto c = w.lock()) {
            CancellationToken(c).cancel();
        }
    }
}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<detail::TokenState>();
    {
        std::lock_guard lock(state_->mutex);
        // This check runs under the mutex that cancel takes for its swap. A child pushed here is
        // either swapped out and cancelled by that swap, or the flag is already set and the child
        // starts cancelled below.
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
            state_->children.push_back(child);
            return CancellationToken(child);
        }
    }
    child->cancelled.store(true);
    return CancellationToken(child);
}

uint64_t CancellationToken::subscribe(std::shared_ptr<Waker> waker) const {
    return state_->waiters.add(std::move(waker));
}

void CancellationToken::unsubscribe(uint64_t key) const {
    state_->waiters.remove(key);
}

void CancelledEvent::subscribe(const std::shared_ptr<Waker>& waker) {
    key_ = token_.subscribe(waker);
}

void CancelledEvent::unsubscribe() {
    if (key_) {
        token_.unsubscribe(key_);
        key_ = 0;
    }
}

}  // namespace zelvora::platform
