#pragma once
// A small asynchronous runtime on plain threads.
//
// A task is a thread started through a cheap `RuntimeHandle`; its `JoinHandle` can be joined and
// aborted. Abort and runtime shutdown end a task at its next wait: every wait primitive of this
// file (and the HTTP layer's waits) throws `TaskAborted`, which unwinds the task and is turned into
// a "cancelled" join result. Blocking jobs run on a pool grown on demand up to 512 threads; at
// shutdown queued jobs are dropped and running ones are waited for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvora::platform {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Waking

// Something that a waiting thread can be woken through. `wake` may be called from any thread at
// any time, also after the waiter stopped waiting.
class Waker {
  public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
};

// Wakes one thread that sleeps on a condition variable; a wake before the sleep is not lost.
class ThreadWaker final : public Waker {
  public:
    void wake() override;
    // Sleeps until woken or until the deadline; consumes a pending wake.
    void wait(std::optional<Clock::time_point> deadline);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// A list of registered wakers; `wake_all` wakes those registered at that moment.
class WakeList {
  public:
    uint64_t add(std::shared_ptr<Waker> waker);
    void remove(uint64_t key);
    void wake_all();

  private:
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::shared_ptr<Waker>>> wakers_;
    uint64_t next_key_ = 1;
};

// Thrown by a wait of a task that was aborted or whose runtime shuts down. Caught at the task's
// top; never escapes a task.
struct TaskAborted {};

namespace detail {
struct TaskState;
struct RuntimeShared;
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

// ---------------------------------------------------------------------------------------------
// Events and waiting for the first of several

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

// ---------------------------------------------------------------------------------------------
// Cancellation tokens

namespace detail {
struct TokenState {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<TokenState>> children;
    WakeList waiters;
};
}  // namespace detail

// Cancelling a token cancels its children (not the reverse); a cancelled token stays cancelled.
// Copies share the same token.
class CancellationToken {
  public:
    CancellationToken();
    void cancel() const;
    bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
    CancellationToken child_token() const;
    uint64_t subscribe(std::shared_ptr<Waker> waker) const;
    void unsubscribe(uint64_t key) const;

  private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

class CancelledEvent final : public Event {
  public:
    explicit CancelledEvent(const CancellationToken& token) : token_(token) {}
    ~CancelledEvent() override { unsubscribe(); }
    bool ready() override { return token_.is_cancelled(); }
    void subscribe(const std::shared_ptr<Waker>& waker) override;
    void unsubscribe() override;

  private:
    CancellationToken token_;
    uint64_t key_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Notifier

// `notify_waiters` wakes only the waits registered at that moment and stores nothing for later.
class Notify {
  public:
    void notify_waiters();
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    WakeList& waiters() { return waiters_; }

  private:
    std::atomic<uint64_t> generation_{0};
    WakeList waiters_;
};

// A wait for a notification, registered when the event is made: a notification sent before that
// is not seen.
class NotifiedEvent final : public Event {
  public:
    explicit NotifiedEvent(Notify& n) : notify_(n), generation_(n.generation()) {}
    ~NotifiedEvent() override { unsubscribe(); }
    bool ready() override { return notify_.generation() != generation_; }
    void subscribe(const std::shared_ptr<Waker>& waker) override;
    void unsubscribe() override;

  private:
    Notify& notify_;
    uint64_t generation_;
    uint64_t key_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Bounded channel

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> queue;
    size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
    WakeList receivers_waiting;
    WakeList senders_waiting;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Non-blocking send; on failure the value comes back with the reason.
    std::expected<void, std::pair<TrySendError, T>> try_send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return std::unexpected(std::pair{TrySendError::Closed, std::move(value)});
            }
            if (state_->queue.size() >= state_->capacity) {
                return std::unexpected(std::pair{TrySendError::Full, std::move(value)});
            }
            state_->queue.push_back(std::move(value));
        }
        state_->receivers_waiting.wake_all();
        return {};
    }

    // Waits for room; hands the value back when the receiver is gone.
    std::expected<void, T> send(T value);

    // Drops this sender now (the channel closes when the last one goes).
    void release() {
        if (!state_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->receivers_waiting.wake_all();
        }
        state_.reset();
    }

  private:
    friend class Receiver<T>;
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::expected<T, TryRecvError> try_recv() {
        std::optional<T> value;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) {
                return std::unexpected(state_->senders == 0 ? TryRecvError::Closed
                                                            : TryRecvError::Empty);
            }
            value.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
        }
        state_->senders_waiting.wake_all();
        return std::move(*value);
    }

    // Ready when a value waits or the channel is closed.
    bool readable() {
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->senders == 0;
    }

    // Waits for a value; none when the channel is closed and empty.
    std::optional<T> recv();

    detail::ChannelState<T>& state() { return *state_; }

  private:
    void close() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
        state_->senders_waiting.wake_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Ready when the receiver has a value or the channel is closed.
template <class T>
class RecvEvent final : public Event {
  public:
    explicit RecvEvent(Receiver<T>& rx) : rx_(rx) {}
    ~RecvEvent() override { unsubscribe(); }
    bool ready() override { return rx_.readable(); }
    void subscribe(const std::shared_ptr<Waker>& waker) override {
        key_ = rx_.state().receivers_waiting.add(waker);
    }
    void unsubscribe() override {
        if (key_) {
            rx_.state().receivers_waiting.remove(key_);
            key_ = 0;
        }
    }

  private:
    Receiver<T>& rx_;
    uint64_t key_ = 0;
};

template <class T>
std::optional<T> Receiver<T>::recv() {
    for (;;) {
        auto r = try_recv();
        if (r) {
            return std::move(*r);
        }
        if (r.error() == TryRecvError::Closed) {
            return std::nullopt;
        }
        RecvEvent<T> ev(*this);
        wait_first({&ev});
    }
}

namespace detail {
template <class T>
class SendRoomEvent final : public Event {
  public:
    explicit SendRoomEvent(ChannelState<T>& s) : s_(s) {}
    ~SendRoomEvent() override { unsubscribe(); }
    bool ready() override {
        std::lock_guard lock(s_.mutex);
        return !s_.receiver_alive || s_.queue.size() < s_.capacity;
    }
    void subscribe(const std::shared_ptr<Waker>& waker) override {
        key_ = s_.senders_waiting.add(waker);
    }
    void unsubscribe() override {
        if (key_) {
            s_.senders_waiting.remove(key_);
            key_ = 0;
        }
    }

  private:
    ChannelState<T>& s_;
    uint64_t key_ = 0;
};
}  // namespace detail

template <class T>
std::expected<void, T> Sender<T>::send(T value) {
    for (;;) {
        auto r = try_send(std::move(value));
        if (r) {
            return {};
        }
        if (r.error().first == TrySendError::Closed) {
            return std::unexpected(std::move(r.error().second));
        }
        value = std::move(r.error().second);
        detail::SendRoomEvent<T> ev(*state_);
        wait_first({&ev});
    }
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Latest-value channel

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mutex;
    T value;
    std::atomic<uint64_t> version{0};
    std::atomic<size_t> senders{1};
    std::atomic<size_t> receivers{1};
    std::atomic<bool> closed{false};
    WakeList changed;
};
}  // namespace detail

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(const WatchSender& o) : state_(o.state_) {
        if (state_) {
            state_->senders.fetch_add(1);
        }
    }
    WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
    WatchSender& operator=(WatchSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value; with no receiver left the value is handed back and the old one stays.
    std::expected<void, T> send(T value) {
        if (state_->receivers.load() == 0) {
            return std::unexpected(std::move(value));
        }
        {
            std::unique_lock lock(state_->mutex);
            std::swap(state_->value, value);
            state_->version.fetch_add(1);
        }
        state_->changed.wake_all();
        return {};  // the old value goes here, outside the lock
    }

    // A copy of the current value, made under shared access.
    T current() const {
        std::shared_lock lock(state_->mutex);
        return state_->value;
    }
    // Reads the current value under shared access without copying all of it.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(state_->mutex);
        return f(static_cast<const T&>(state_->value));
    }

    void release() {
        if (!state_) {
            return;
        }
        if (state_->senders.fetch_sub(1) == 1) {
            state_->closed.store(true);
            state_->changed.wake_all();
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    WatchReceiver& operator=(WatchReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    ~WatchReceiver() { release(); }

    T current() const {
        std::shared_lock lock(state_->mutex);
        return state_->value;
    }
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(state_->mutex);
        return f(static_cast<const T&>(state_->value));
    }
    uint64_t version() const { return state_->version.load(); }
    bool is_closed() const { return state_->closed.load(); }

  private:
    void release() {
        if (state_) {
            state_->receivers.fetch_sub(1);
            state_.reset();
        }
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Tasks, join handles and the runtime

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

    // Waits for the task's end: its result, or why it has none.
    std::expected<T, JoinError> join();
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
std::expected<T, JoinError> JoinHandle<T>::join() {
    if (!state_->finished()) {
        JoinEvent<T> ev(*this);
        wait_first({&ev});
    }
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
}

namespace detail {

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

    bool start_task(const std::shared_ptr<TaskState>& task, std::move_only_function<void()> body);
    bool submit_blocking(std::move_only_function<void(bool run)> job);
    void shutdown();

  private:
    void pool_worker();
};

}  // namespace detail

// Cheap, copyable handle to a runtime; spawns tasks and blocking jobs from any thread.
class RuntimeHandle {
  public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeShared> s) : shared_(std::move(s)) {}

    template <class F>
    JoinHandle<TaskResult<F>> spawn(F&& f) const;
    template <class F>
    JoinHandle<TaskResult<F>> spawn_blocking(F&& f) const;

    bool is_shutting_down() const { return !shared_ || shared_->shutting_down.load(); }
    explicit operator bool() const { return static_cast<bool>(shared_); }

  private:
    std::shared_ptr<detail::RuntimeShared> shared_;
};

// The runtime of the current task; an empty handle on threads that are not tasks.
RuntimeHandle current_runtime();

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
void set_current_task(std::shared_ptr<TaskState> task);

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
    if (!shared_ || !shared_->start_task(task, std::move(body))) {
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
                hook = shared_ ? shared_->blocking_job_hook : nullptr](bool run) mutable {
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
    if (!shared_ || !shared_->submit_blocking(std::move(job))) {
        js->finish(std::unexpected(
            JoinError{JoinError::Kind::Cancelled, detail::cancelled_description(js->id)}));
    }
    return JoinHandle<T>(js);
}

}  // namespace zelvora::platform
