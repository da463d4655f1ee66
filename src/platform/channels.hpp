#pragma once
// Channels: a bounded channel and a latest-value channel.
//
// Supports:
//  - bounded channel: many senders (copies of `Sender`), one receiver; `send` waits for room and
//    `recv` for a value (both abortable like every wait), `try_send` and `try_recv` never wait; the
//    channel closes when the last sender goes, and a send to a gone receiver hands the value back;
//  - latest-value channel: many senders, one receiver; the value sits under a shared mutex and is
//    read in place or copied, with a version counter and a closed flag;
//  - waiting for a value of a bounded channel in `wait_first` (`RecvEvent`).
// Does not:
//  - wait on the latest-value channel: readers look at `version()` when they choose to;
//  - fan a bounded channel out to several receivers, or keep queued values once the receiver goes.
// All of it is templates, so the module has no source file.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "platform/wait_first.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform {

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
    [[nodiscard]] std::expected<void, std::pair<TrySendError, T>> try_send(T value) {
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
    [[nodiscard]] std::expected<void, T> send(T value);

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

    [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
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
    [[nodiscard]] std::expected<void, T> send(T value) {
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

}  // namespace zelvora::platform
