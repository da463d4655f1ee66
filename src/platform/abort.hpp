#pragma once
// The current task's abort: the signal that ends a task at its next wait.
//
// Supports:
//  - asking from any code whether the task it runs on was aborted or its runtime shuts down
//    (`current_task_aborted`), and tying an own wait to that signal (`AbortWatch`), as every wait
//    of the runtime and the HTTP layer do.
// Does not:
//  - start, join or abort tasks: platform/tasks.hpp and platform/runtime.hpp do.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/waker.hpp"

namespace zelvora::platform {

// Thrown by a wait of a task that was aborted or whose runtime shuts down. Caught at the task's
// top; never escapes a task.
struct TaskAborted {};

namespace detail {
struct RuntimeShared;

struct TaskState {
    uint64_t id = 0;
    std::atomic<bool> aborted{false};
    WakeList abort_waiters;
    std::shared_ptr<RuntimeShared> runtime;
    void abort() {
        aborted.store(true);
        abort_waiters.wake_all();
    }
};

// The task that the calling thread runs; none on threads that are not tasks.
const std::shared_ptr<TaskState>& current_task();
void set_current_task(std::shared_ptr<TaskState> task);
}  // namespace detail

// Registers a waker with the abort signal of the current task and the shutdown signal of its
// runtime for the lifetime of the watch. On threads that are not tasks (the GUI thread, blocking
// jobs, tests) it watches nothing.
class AbortWatch {
  public:
    explicit AbortWatch(std::shared_ptr<Waker> waker);
    ~AbortWatch();
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;
    bool triggered() const;
    // Throws TaskAborted when triggered.
    void check() const;

  private:
    std::shared_ptr<detail::TaskState> task_;
    uint64_t task_key_ = 0;
    uint64_t runtime_key_ = 0;
};

// True when the current thread is a task that was aborted or whose runtime shuts down.
bool current_task_aborted();
// Throws TaskAborted when current_task_aborted().
void check_current_task();

}  // namespace zelvora::platform
