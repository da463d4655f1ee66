#include "platform/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

namespace zelvora::platform {

// ---------------------------------------------------------------------------------------------
// Waking

void ThreadWaker::wake() {
    {
        std::lock_guard lock(mutex_);
        notified_ = true;
    }
    cv_.notify_all();
}

void ThreadWaker::wait(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
        cv_.wait_until(lock, *deadline, [&] { return notified_; });
    } else {
        cv_.wait(lock, [&] { return notified_; });
    }
    notified_ = false;
}

uint64_t WakeList::add(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    uint64_t key = next_key_++;
    wakers_.emplace_back(key, std::move(waker));
    return key;
}

void WakeList::remove(uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(wakers_.begin(), wakers_.end(), [&](const auto& p) { return p.first == key; });
    if (it != wakers_.end()) {
        *it = std::move(wakers_.back());
        wakers_.pop_back();
    }
}

void WakeList::wake_all() {
    std::vector<std::shared_ptr<Waker>> copy;
    {
        std::lock_guard lock(mutex_);
        copy.reserve(wakers_.size());
        for (auto& p : wakers_) {
            copy.push_back(p.second);
        }
    }
    // Woken outside the lock: a waker may take locks of its own.
    for (auto& w : copy) {
        w->wake();
    }
}

// ---------------------------------------------------------------------------------------------
// Current task

namespace {
thread_local std::shared_ptr<detail::TaskState> current_task;
}

void detail::set_current_task(std::shared_ptr<TaskState> task) {
    current_task = std::move(task);
}

AbortWatch::AbortWatch(std::shared_ptr<Waker> waker) : task_(current_task) {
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

RuntimeHandle current_runtime() {
    if (current_task && current_task->runtime) {
        return RuntimeHandle(current_task->runtime);
    }
    return {};
}

bool current_task_aborted() {
    auto& t = current_task;
    return t && (t->aborted.load() || (t->runtime && t->runtime->shutting_down.load()));
}

void check_current_task() {
    if (current_task_aborted()) {
        throw TaskAborted{};
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting for the first of several events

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
        waker->wait(deadline);
    }
}

}  // namespace

size_t wait_first(std::initializer_list<Event*> events) {
    return wait_first_impl(events, [](std::vector<size_t>&) {});
}

size_t wait_first_random(std::initializer_list<Event*> events) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return wait_first_impl(
        events, [](std::vector<size_t>& idx) { std::shuffle(idx.begin(), idx.end(), rng); });
}

void sleep_for(Clock::duration d) {
    TimerEvent t(d);
    wait_first({&t});
}

// ---------------------------------------------------------------------------------------------
// Cancellation tokens

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    state_->waiters.wake_all();
    std::vector<std::weak_ptr<detail::TokenState>> children;
    {
        std::lock_guard lock(state_->mutex);
        children.swap(state_->children);
    }
    for (auto& w : children) {
        if (auto c = w.lock()) {
            CancellationToken(c).cancel();
        }
    }
}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<detail::TokenState>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
            state_->children.push_back(child);
            return CancellationToken(child);
        }
    }
    child->cancelled.store(true);
    return CancellationToken(child);
}

uint64_t CancellationToken::subscribe(std::shared_ptr<Waker> waker) const {
    return state_->waiters.add(std::move(waker));
}

void CancellationToken::unsubscribe(uint64_t key) const {
    state_->waiters.remove(key);
}

void CancelledEvent::subscribe(const std::shared_ptr<Waker>& waker) {
    key_ = token_.subscribe(waker);
}

void CancelledEvent::unsubscribe() {
    if (key_) {
        token_.unsubscribe(key_);
        key_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Notifier

void Notify::notify_waiters() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    waiters_.wake_all();
}

void NotifiedEvent::subscribe(const std::shared_ptr<Waker>& waker) {
    key_ = notify_.waiters().add(waker);
}

void NotifiedEvent::unsubscribe() {
    if (key_) {
        notify_.waiters().remove(key_);
        key_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks and the runtime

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
    try {
        std::thread([self, task, body = std::move(body)]() mutable {
            set_current_task(task);
            body();
            set_current_task(nullptr);
            body = nullptr;  // drop the task's captures before it counts as ended
            std::lock_guard lock(self->tasks_mutex);
            if (--self->running_tasks == 0) {
                self->tasks_cv.notify_all();
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(tasks_mutex);
        --running_tasks;
        return false;
    }
    return true;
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
        try {
            std::thread([self] { self->pool_worker(); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(pool_mutex);
            --pool_threads;
            if (pool_threads == 0) {
                // Nobody can run the queue; fail the jobs rather than leave joiners waiting.
                for (auto& j : jobs) {
                    j(false);
                }
                jobs.clear();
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
    std::unique_lock lock(pool_mutex);
    pool_idle_cv.wait(lock, [&] { return pool_threads == 0; });
}

}  // namespace detail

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
