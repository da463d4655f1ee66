/*
 * Waits on several events through one ThreadWaker. Each event is subscribed to that waker, then a
 * loop checks for an abort, asks the events whether they are ready in the chosen order, and sleeps
 * until a wake or the earliest deadline. The Subscriptions guard unsubscribes every event whether
 * the loop returns or throws.
 */
#include "platform/wait_first.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "platform/abort.hpp"

namespace zelvora::platform {

namespace {

struct Subscriptions {
    std::initializer_list<Event*> events;
    ~Subscriptions() {
        for (Event* e : events) {
            e->unsubscribe();
        }
    }
};

template <class Order>
size_t wait_first_impl(std::initializer_list<Event*> events, Order order) {
    auto waker = std::make_shared<ThreadWaker>();
    AbortWatch abort(waker);
    for (Event* e : events) {
        e->subscribe(waker);
    }
    Subscriptions subs{events};
    std::vector<size_t> idx(events.size());
    for (;;) {
        abort.check();
        for (size_t i = 0; i < idx.size(); ++i) {
            idx[i] = i;
        }
        // The index list is rebuilt before each ordering, so a shuffle always starts from 0..n-1.
        order(idx);
        for (size_t i : idx) {
            if (events.begin()[i]->ready()) {
                return i;
            }
        }
        std::optional<Clock::time_point> deadline;
        for (Event* e : events) {
            if (auto d = e->deadline(); d && (!deadline || *d < *deadline)) {
                deadline = d;
            }
        }
        // A wake that arrives during the readiness checks stays pending in the waker, so this
        // sleep ends at once and the wake is not missed.
        waker->wait(deadline);
    }
}

}  // namespace

size_t wait_first(std::initializer_list<Event*> events) {
    return wait_first_impl(events, [](std::vector<size_t>&) {});
}

size_t wait_first_random(std::initializer_list<Event*> events) {
    // Each thread has its own generator, seeded once, so shuffling needs no lock.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return wait_first_impl(
        events, [](std::vector<size_t>& idx) { std::shuffle(idx.begin(), idx.end(), rng); });
}

void sleep_for(Clock::duration d) {
    TimerEvent t(d);
    wait_first({&t});
}

}  // namespace zelvora::platform
