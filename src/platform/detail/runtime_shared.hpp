#pragma once
// The runtime's shared state: its shutdown signal, its live tasks and its blocking pool.
//
// Private to the runtime's own sources (runtime.cpp, abort.cpp); everything else holds it only
// through `RuntimeHandle` and `Runtime` as an incomplete type, so that its locks and queues can
// change without touching any includer.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread_set.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform::detail {

struct TaskState;

struct RuntimeShared : std::enable_shared_from_this<RuntimeShared> {
    std::atomic<bool> shutting_down{false};
    WakeList shutdown_waiters;

    std::mutex tasks_mutex;
    std::condition_variable tasks_cv;
    std::vector<std::weak_ptr<TaskState>> live_tasks;
    size_t running_tasks = 0;

    // Blocking pool.
    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::condition_variable pool_idle_cv;
    std::deque<std::move_only_function<void(bool run)>> jobs;
    size_t pool_threads = 0;
    size_t pool_idle = 0;
    size_t max_blocking_threads = 512;
    Clock::duration pool_keep_alive = std::chrono::seconds(10);
    std::function<void()> blocking_job_hook;

    // Every task and pool thread; shutdown joins them all.
    ThreadSet threads;

    bool start_task(const std::shared_ptr<TaskState>& task, std::move_only_function<void()> body);
    bool submit_blocking(std::move_only_function<void(bool run)> job);
    void shutdown();

  private:
    void pool_worker();
};

}  // namespace zelvora::platform::detail
