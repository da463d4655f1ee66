#pragma once
// A small asynchronous runtime on plain threads.
//
// A task is a thread started through a cheap `RuntimeHandle`; its `JoinHandle` can be joined and
// aborted. Abort and runtime shutdown end a task at its next wait: every wait primitive of the
// runtime (and the HTTP layer's waits) throws `TaskAborted`, which unwinds the task and is turned
// into a "cancelled" join result. Blocking jobs run on a pool grown on demand up to 512 threads; at
// shutdown queued jobs are dropped and running ones are waited for.
//
// Supports:
//  - spawning tasks and blocking jobs from any thread that holds a handle; `current_runtime` gives
//    a task the handle of its own runtime;
//  - shutdown on destruction of `Runtime`, which waits for every task and running job to end and
//    joins every thread of the runtime, so that none is still exiting when it returns.
// Does not:
//  - schedule or prioritise: every task is a thread of its own, and the pool starts blocking jobs
//    in the order they come;
//  - start anything once shutdown has begun: such a spawn ends at once as cancelled;
//  - bound the time of shutdown: a running blocking job is waited for however long it takes.
//
// Including this header gives every module of the runtime: waking (platform/waker.hpp), events
// and `wait_first` (platform/wait_first.hpp), cancellation tokens (platform/tokens.hpp), the
// notifier (platform/notifier.hpp), channels (platform/channels.hpp), tasks and join handles
// (platform/tasks.hpp).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/channels.hpp"
#include "platform/notifier.hpp"
#include "platform/tasks.hpp"
#include "platform/tokens.hpp"
#include "platform/wait_first.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform {

// Cheap, copyable handle to a runtime; spawns tasks and blocking jobs from any thread.
class RuntimeHandle {
  public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeShared> s) : shared_(std::move(s)) {}

    template <class F>
    JoinHandle<TaskResult<F>> spawn(F&& f) const;
    template <class F>
    JoinHandle<TaskResult<F>> spawn_blocking(F&& f) const;

    explicit operator bool() const { return static_cast<bool>(shared_); }

  private:
    // False when the task or job cannot start: no runtime, shutdown, or no thread to be had.
    bool start_task(const std::shared_ptr<detail::TaskState>& task,
                    std::move_only_function<void()> body) const;
    bool submit_blocking(std::move_only_function<void(bool run)> job) const;
    std::function<void()> blocking_job_hook() const;

    std::shared_ptr<detail::RuntimeShared> shared_;
};

// The runtime of the current task; an empty handle on threads that are not tasks.
RuntimeHandle current_runtime();

// Runs `f` as a blocking job of `runtime` and waits for its end: its result, or why it has none.
// An empty handle (no runtime) ends it at once as cancelled, as a spawn after shutdown does.
// A task aborted meanwhile still waits for the job before it ends, since a job cannot be stopped:
// nothing a task started (a file write, say) runs on once the task has ended.
template <class F>
std::expected<TaskResult<F>, JoinError> join_blocking(
    F&& f, const RuntimeHandle& runtime = current_runtime());

struct RuntimeOptions {
    size_t max_blocking_threads = 512;
    // Test-only: runs on the pool thread before every blocking job, inside the job, so that
    // whatever it throws ends that job as panicked.
    std::function<void()> blocking_job_hook_for_testing = {};
};

// Owns the runtime. Destruction shuts it down: tasks end at their next wait, queued blocking jobs
// are dropped without running, running ones are waited for without limit.
class Runtime {
  public:
    static std::expected<std::unique_ptr<Runtime>, std::string> build(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    RuntimeHandle handle() const { return RuntimeHandle(shared_); }

  private:
    explicit Runtime(std::shared_ptr<detail::RuntimeShared> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::RuntimeShared> shared_;
};

namespace detail {
template <class T, class F>
std::expected<T, JoinError> run_catching(uint64_t id, F& f) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return Unit{};
        } else {
            return f();
        }
    } catch (const TaskAborted&) {
        return std::unexpected(JoinError{JoinError::Kind::Cancelled, cancelled_description(id)});
    } catch (const std::exception& e) {
        return std::unexpected(
            JoinError{JoinError::Kind::Panicked, panic_description(id, e.what())});
    } catch (...) {
        return std::unexpected(
            JoinError{JoinError::Kind::Panicked, panic_description(id, nullptr)});
    }
}
}  // namespace detail

template <class F>
JoinHandle<TaskResult<F>> RuntimeHandle::spawn(F&& f) const {
    using T = TaskResult<F>;
    auto js = std::make_shared<detail::JoinState<T>>();
    auto task = std::make_shared<detail::TaskState>();
    task->id = detail::next_task_id();
    task->runtime = shared_;
    js->task = task;
    js->id = task->id;
    auto body = [js, task, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
        js->finish(detail::run_catching<T>(task->id, fn));
    };
    if (!start_task(task, std::move(body))) {
        js->finish(std::unexpected(
            JoinError{JoinError::Kind::Cancelled, detail::cancelled_description(task->id)}));
    }
    return JoinHandle<T>(js);
}

template <class F>
JoinHandle<TaskResult<F>> RuntimeHandle::spawn_blocking(F&& f) const {
    using T = TaskResult<F>;
    auto js = std::make_shared<detail::JoinState<T>>();
    js->id = detail::next_task_id();
    auto job = [js, fn = std::decay_t<F>(std::forward<F>(f)),
                hook = blocking_job_hook()](bool run) mutable {
        if (!run) {
            js->finish(std::unexpected(
                JoinError{JoinError::Kind::Cancelled, detail::cancelled_description(js->id)}));
            return;
        }
        auto hooked = [&]() -> decltype(auto) {
            if (hook) {
                hook();
            }
            return fn();
        };
        js->finish(detail::run_catching<T>(js->id, hooked));
    };
    if (!submit_blocking(std::move(job))) {
        js->finish(std::unexpected(
            JoinError{JoinError::Kind::Cancelled, detail::cancelled_description(js->id)}));
    }
    return JoinHandle<T>(js);
}

template <class F>
std::expected<TaskResult<F>, JoinError> join_blocking(F&& f, const RuntimeHandle& runtime) {
    auto job = runtime.spawn_blocking(std::forward<F>(f));
    try {
        return job.join();
    } catch (const TaskAborted&) {
        job.wait_ignoring_abort();
        throw;
    }
}

}  // namespace zelvora::platform
