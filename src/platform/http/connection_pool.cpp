/*
 * Keeps idle curl slots, each a multi and easy handle pair tied to one origin, so a later request
 * to that origin can reuse the slot's connection. `acquire` takes the most recently released match
 * or builds a new slot, `release` returns one and drops the oldest beyond `IDLE_SLOTS`, and
 * `clear` empties the list; the mutex guards only that list.
 */
#include "platform/http/connection_pool.hpp"

#include <iterator>

namespace zelvora::platform::http::detail {

std::unique_ptr<Slot> ConnectionPool::acquire(const std::string& origin) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if ((*it)->origin == origin) {
                auto slot = std::move(*it);
                // `std::next(it).base()` is the forward iterator to the element `it` names.
                idle_.erase(std::next(it).base());
                return slot;
            }
        }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    // A null slot reaches `start_transfer`, which reports "out of memory".
    if (slot->multi == nullptr || slot->easy == nullptr) {
        return nullptr;
    }
    // One idle connection per slot; a redirect to another origin replaces it.
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    slot->origin = origin;
    return slot;
}

void ConnectionPool::release(std::unique_ptr<Slot> slot) {
    // Declared outside the locked block, so an evicted slot is destroyed only after the mutex is
    // released.
    std::unique_ptr<Slot> evicted;
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(slot));
        if (idle_.size() > IDLE_SLOTS) {
            evicted = std::move(idle_.front());
            idle_.pop_front();
        }
    }
}

void ConnectionPool::clear() {
    // Same as in `release`: the dropped slots are destroyed after the lock is gone.
    std::deque<std::unique_ptr<Slot>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(idle_);
    }
}

}  // namespace zelvora::platform::http::detail
