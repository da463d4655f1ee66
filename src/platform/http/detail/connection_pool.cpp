/*
 * Keeps idle curl transfers behind one mutex, each holding at most one open connection to the
 * origin it last served. `acquire` takes the newest idle slot for the origin, throws away any
 * whose socket shows data or a close, and otherwise builds fresh multi and easy handles. `release`
 * checks the socket again before queueing the slot and evicts the oldest one past `IDLE_SLOTS`.
 * Slots are destroyed outside the lock, so curl's cleanup never runs under the mutex.
 */
#include "platform/http/detail/connection_pool.hpp"

#include <poll.h>

#include <iterator>

#include "platform/eintr.hpp"

namespace zelvora::platform::http::detail {

namespace {

// Any readable state of an idle connection is a fault: unasked-for bytes, or the peer's close.
bool socket_is_quiet(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) {
        return false;
    }
    pollfd p{socket, POLLIN, 0};
    // A zero timeout makes poll only look: 0 means nothing is readable, while a ready socket or an
    // error (-1) both count as not quiet.
    return platform::retry_on_eintr([&] { return ::poll(&p, 1, 0); }) == 0;
}

}  // namespace

std::unique_ptr<Slot> ConnectionPool::acquire(const std::string& origin) {
    for (;;) {
        std::unique_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex_);
            // Searching from the back takes the most recently released slot first.
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if ((*it)->origin == origin) {
                    slot = std::move(*it);
                    idle_.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (!slot) {
            break;
        }
        // The socket check runs after the lock is released. A slot that fails it is destroyed when
        // the loop comes round, closing its connection, and the search goes on.
        if (socket_is_quiet(slot->socket)) {
            return slot;
        }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    // The half-made slot's destructor frees whichever handle was created.
    if (slot->multi == nullptr || slot->easy == nullptr) {
        return nullptr;
    }
    // One idle connection per slot; a redirect to another origin replaces it.
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    slot->origin = origin;
    return slot;
}

void ConnectionPool::release(std::unique_ptr<Slot> slot) {
    if (!socket_is_quiet(slot->socket)) {
        return;
    }
    // Declared before the lock so the evicted slot is destroyed only after the mutex is released.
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
    // The swapped-out slots are destroyed when `dropped` leaves scope, after the lock is gone.
    std::deque<std::unique_ptr<Slot>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(idle_);
    }
}

}  // namespace zelvora::platform::http::detail
