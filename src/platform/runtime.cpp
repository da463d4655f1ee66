#include "platform/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "platform/detail/runtime_shared.hpp"

namespace zelvora::platform {

namespace detail {

bool RuntimeShared::start_task(const std::shared_ptr<TaskState>& task,
                               std::move_only_function<void()> body) {
    {
        std::lock_guard lock(tasks_mutex);
        if (shutting_down.load()) {
            return false;
        }
        std::erase_if(live_tasks, [](const auto& w) { return w.expired(); });
        live_tasks.push_back(task);
        ++running_tasks;
    }
    auto self = shared_from_this();
    bool started = false;
    try {
        started = threads.start([self, task, body = std::move(body)]() mutable {
            set_current_task(task);
            body();
            set_current_task(nullptr);
            body = nullptr;  // drop the task's captures before it counts as ended
            std::lock_guard lock(self->tasks_mutex);
            if (--self->running_tasks == 0) {
                self->tasks_cv.notify_all();
            }
        });
    } catch (const std::system_error&) {
    }
    if (!started) {
        std::lock_guard lock(tasks_mutex);
        if (--running_tasks == 0) {
            tasks_cv.notify_all();
        }
    }
    return started;
}

bool RuntimeShared::submit_blocking(std::move_only_function<void(bool run)> job) {
    bool spawn_thread = false;
    {
        std::lock_guard lock(pool_mutex);
        if (shutting_down.load()) {
            return false;
        }
        jobs.push_back(std::move(job));
        if (pool_idle < jobs.size() && pool_threads < max_blocking_threads) {
            ++pool_threads;
            spawn_thread = true;
        }
    }
    if (spawn_thread) {
        auto self = shared_from_this();
        bool started = false;
        try {
            started = threads.start([self] { self->pool_worker(); });
        } catch (const std::system_error&) {
        }
        if (!started) {
            std::lock_guard lock(pool_mutex);
            --pool_threads;
            if (pool_threads == 0) {
                // Nobody can run the queue; fail the jobs rather than leave joiners waiting.
                for (auto& j : jobs) {
                    j(false);
                }
                jobs.clear();
                pool_idle_cv.notify_all();
            }
        }
    }
    pool_cv.notify_one();
    return true;
}

void RuntimeShared::pool_worker() {
    std::unique_lock lock(pool_mutex);
    for (;;) {
        if (shutting_down.load()) {
            break;
        }
        if (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job(true);
            job = nullptr;
            lock.lock();
            continue;
        }
        ++pool_idle;
        bool woke = pool_cv.wait_for(lock, pool_keep_alive,
                                     [&] { return shutting_down.load() || !jobs.empty(); });
        --pool_idle;
        if (!woke) {
            break;  // idle for the keep-alive time: let the thread go
        }
    }
    --pool_threads;
    pool_idle_cv.notify_all();
}

void RuntimeShared::shutdown() {
    std::vector<std::move_only_function<void(bool)>> dropped;
    {
        std::lock_guard tl(tasks_mutex);
        std::lock_guard pl(pool_mutex);
        shutting_down.store(true);
        for (auto& j : jobs) {
            dropped.push_back(std::move(j));
        }
        jobs.clear();
    }
    pool_cv.notify_all();
    for (auto& j : dropped) {
        j(false);
    }
    dropped.clear();
    shutdown_waiters.wake_all();
    {
        std::unique_lock lock(tasks_mutex);
        tasks_cv.wait(lock, [&] { return running_tasks == 0; });
    }
    {
        std::unique_lock lock(pool_mutex);
        pool_idle_cv.wait(lock, [&] { return pool_threads == 0; });
    }
    // The counts above reach 0 while the threads still run their own clean-up.
    threads.join_all();
}

}  // namespace detail

bool RuntimeHandle::start_task(const std::shared_ptr<detail::TaskState>& task,
                               std::move_only_function<void()> body) const {
    return shared_ && shared_->start_task(task, std::move(body));
}

bool RuntimeHandle::submit_blocking(std::move_only_function<void(bool run)> job) const {
    return shared_ && shared_->submit_blocking(std::move(job));
}

std::function<void()> RuntimeHandle::blocking_job_hook() const {
    return shared_ ? shared_->blocking_job_hook : nullptr;
}

RuntimeHandle current_runtime() {
    const auto& task = detail::current_task();
    if (task && task->runtime) {
        return RuntimeHandle(task->runtime);
    }
    return {};
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(RuntimeOptions options) {
    try {
        auto shared = std::make_shared<detail::RuntimeShared>();
        shared->max_blocking_threads = std::max<size_t>(1, options.max_blocking_threads);
        shared->blocking_job_hook = std::move(options.blocking_job_hook_for_testing);
        return std::unique_ptr<Runtime>(new Runtime(std::move(shared)));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Runtime::~Runtime() {
    shared_->shutdown();
}

}  // namespace zelvora::platform
