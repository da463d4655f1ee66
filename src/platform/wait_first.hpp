#pragma once
// Events, and waiting for the first of several.
//
// Supports:
//  - one wait over any mix of events: timers, cancellation tokens, notifiers, channels, join
//    handles, and events of other modules that implement `Event`;
//  - looking at the events in the given order or in a fresh random order each time;
//  - ending the wait with `TaskAborted` when the current task is aborted or its runtime shuts
//    down (on threads that are not tasks nothing ends it early).
// Does not:
//  - poll: a wait sleeps until an event wakes it or until the earliest deadline;
//  - follow the wall clock: deadlines are on the steady clock and fixed when the timer is made.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>

#include "platform/waker.hpp"

namespace zelvora::platform {

class Event {
  public:
    virtual ~Event() = default;
    virtual bool ready() = 0;
    virtual void subscribe(const std::shared_ptr<Waker>& waker) = 0;
    virtual void unsubscribe() = 0;
    virtual std::optional<Clock::time_point> deadline() const { return std::nullopt; }
};

// Waits until one of the events is ready and returns the index of the first ready one, looking at
// them in the given order every time. Throws TaskAborted when the current task is aborted.
size_t wait_first(std::initializer_list<Event*> events);
// The same, but each look takes the events in a fresh random order.
size_t wait_first_random(std::initializer_list<Event*> events);

// A timer that fires at a deadline fixed when the event is made.
class TimerEvent final : public Event {
  public:
    explicit TimerEvent(Clock::duration d) : deadline_(Clock::now() + d) {}
    explicit TimerEvent(Clock::time_point at) : deadline_(at) {}
    bool ready() override { return Clock::now() >= deadline_; }
    void subscribe(const std::shared_ptr<Waker>&) override {}
    void unsubscribe() override {}
    std::optional<Clock::time_point> deadline() const override { return deadline_; }

  private:
    Clock::time_point deadline_;
};

// Sleeps for the duration (abortable like every wait).
void sleep_for(Clock::duration d);

}  // namespace zelvora::platform
