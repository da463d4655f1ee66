#include "platform/thread_set.hpp"

#include <utility>

namespace zelvora::platform {

ThreadSet::~ThreadSet() {
    join_all();
}

std::vector<std::thread> ThreadSet::take_ended_locked() {
    std::vector<std::thread> ended;
    for (const uint64_t key : ended_) {
        if (auto it = threads_.find(key); it != threads_.end()) {
            ended.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    ended_.clear();
    return ended;
}

bool ThreadSet::start(std::move_only_function<void()> body) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        ended = take_ended_locked();
        const uint64_t key = ++next_key_;
        auto slot = threads_.try_emplace(key).first;
        try {
            // Started under the lock: the thread reports its end under the same lock, so its
            // entry is complete by then.
            // `body` goes only with the thread itself: what it holds may own this set.
            slot->second = std::thread([this, key, body = std::move(body)]() mutable {
                body();
                std::lock_guard end_lock(mutex_);
                ended_.push_back(key);
            });
        } catch (...) {
            threads_.erase(slot);
            for (auto& t : ended) {
                t.join();
            }
            throw;
        }
    }
    // These have returned from their function; joining waits only for their clean-up.
    for (auto& t : ended) {
        t.join();
    }
    return true;
}

void ThreadSet::join_all() {
    const auto self = std::this_thread::get_id();
    for (;;) {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& [key, t] : threads_) {
                all.push_back(std::move(t));
            }
            threads_.clear();
            ended_.clear();
        }
        if (all.empty()) {
            return;
        }
        for (auto& t : all) {
            if (t.get_id() == self) {
                t.detach();
            } else {
                t.join();
            }
        }
    }
}

std::size_t ThreadSet::size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace zelvora::platform
