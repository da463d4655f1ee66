#include "platform/tasks.hpp"

#include <fmt/format.h>

#include "platform/runtime_shared.hpp"

namespace zelvora::platform {

// ---------------------------------------------------------------------------------------------
// The current task's abort

namespace {
thread_local std::shared_ptr<detail::TaskState> current_task_state;
}

const std::shared_ptr<detail::TaskState>& detail::current_task() {
    return current_task_state;
}

void detail::set_current_task(std::shared_ptr<TaskState> task) {
    current_task_state = std::move(task);
}

AbortWatch::AbortWatch(std::shared_ptr<Waker> waker) : task_(current_task_state) {
    if (!task_) {
        return;
    }
    task_key_ = task_->abort_waiters.add(waker);
    if (task_->runtime) {
        runtime_key_ = task_->runtime->shutdown_waiters.add(std::move(waker));
    }
}

AbortWatch::~AbortWatch() {
    if (!task_) {
        return;
    }
    task_->abort_waiters.remove(task_key_);
    if (task_->runtime) {
        task_->runtime->shutdown_waiters.remove(runtime_key_);
    }
}

bool AbortWatch::triggered() const {
    return task_ &&
           (task_->aborted.load() || (task_->runtime && task_->runtime->shutting_down.load()));
}

void AbortWatch::check() const {
    if (triggered()) {
        throw TaskAborted{};
    }
}

bool current_task_aborted() {
    auto& t = current_task_state;
    return t && (t->aborted.load() || (t->runtime && t->runtime->shutting_down.load()));
}

void check_current_task() {
    if (current_task_aborted()) {
        throw TaskAborted{};
    }
}

// ---------------------------------------------------------------------------------------------
// Join handles

namespace detail {

std::string panic_description(uint64_t id, const char* what) {
    if (what == nullptr) {
        return fmt::format("task {} panicked", id);
    }
    return fmt::format("task {} panicked with message \"{}\"", id, what);
}

std::string cancelled_description(uint64_t id) {
    return fmt::format("task {} was cancelled", id);
}

uint64_t next_task_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace detail

}  // namespace zelvora::platform
