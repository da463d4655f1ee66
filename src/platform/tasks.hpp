#pragma once
// Tasks and join handles; tasks are started through `RuntimeHandle` (platform/runtime.hpp).
//
// Supports:
//  - joining a task or a blocking job from any thread: its result, or why it has none (a panic
//    with its message, or a cancel);
//  - aborting a task: it ends at its next wait, which throws `TaskAborted` (platform/abort.hpp);
//    runtime shutdown does the same to every task.
// Does not:
//  - end a task between two waits: a task that never waits runs to its end;
//  - abort a blocking job, or join a task twice: the first join takes the result. A task aborted
//    while it joins a job through `join_blocking` ends after the job.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/abort.hpp"
#include "platform/wait_first.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform {

// ---------------------------------------------------------------------------------------------
// Join handles

struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class F>
using TaskResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Unit, std::invoke_result_t<F>>;

// Why a task or job ended without a result.
struct JoinError {
    enum class Kind { Panicked, Cancelled };
    Kind kind;
    std::string description;  // e.g. "task 7 panicked with message \"boom\""
    bool is_panic() const { return kind == Kind::Panicked; }
    bool is_cancelled() const { return kind == Kind::Cancelled; }
};

namespace detail {

template <class T>
struct JoinState {
    std::mutex mutex;
    std::optional<std::expected<T, JoinError>> result;
    WakeList waiters;
    std::shared_ptr<TaskState> task;  // none for blocking jobs
    uint64_t id = 0;

    void finish(std::expected<T, JoinError> r) {
        {
            std::lock_guard lock(mutex);
            if (result) {
                return;
            }
            result.emplace(std::move(r));
        }
        waiters.wake_all();
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
};

std::string panic_description(uint64_t id, const char* what);
std::string cancelled_description(uint64_t id);
uint64_t next_task_id();

}  // namespace detail

template <class T>
class JoinEvent;

template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

    // Waits for the task's end: its result, or why it has none. Throws TaskAborted when the
    // current task is aborted, also when the joined one has already finished.
    [[nodiscard]] std::expected<T, JoinError> join();
    // Waits for the end also when the current task is aborted, without taking the result: for a
    // blocking job that must not outlive the task that started it.
    void wait_ignoring_abort();
    // Ends the task at its next wait; no effect on a finished task or a blocking job.
    void abort() const {
        if (state_ && state_->task) {
            state_->task->abort();
        }
    }
    bool is_finished() const { return state_ && state_->finished(); }
    explicit operator bool() const { return static_cast<bool>(state_); }
    detail::JoinState<T>& state() { return *state_; }

  private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
class JoinEvent final : public Event {
  public:
    explicit JoinEvent(JoinHandle<T>& h) : s_(h.state()) {}
    ~JoinEvent() override { unsubscribe(); }
    bool ready() override { return s_.finished(); }
    void subscribe(const std::shared_ptr<Waker>& waker) override { key_ = s_.waiters.add(waker); }
    void unsubscribe() override {
        if (key_) {
            s_.waiters.remove(key_);
            key_ = 0;
        }
    }

  private:
    detail::JoinState<T>& s_;
    uint64_t key_ = 0;
};

template <class T>
void JoinHandle<T>::wait_ignoring_abort() {
    auto waker = std::make_shared<ThreadWaker>();
    const uint64_t key = state_->waiters.add(waker);
    while (!state_->finished()) {
        waker->wait(std::nullopt);
    }
    state_->waiters.remove(key);
}

template <class T>
std::expected<T, JoinError> JoinHandle<T>::join() {
    // Checked first: a result that is already there must not carry an aborted task on.
    check_current_task();
    if (!state_->finished()) {
        JoinEvent<T> ev(*this);
        wait_first({&ev});
    }
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
}

}  // namespace zelvora::platform
