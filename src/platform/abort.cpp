#include "platform/abort.hpp"

#include "platform/detail/runtime_shared.hpp"

namespace zelvora::platform {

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

}  // namespace zelvora::platform
