#pragma once
// Threads that are joined, never detached, so that their owner can tell when the last of them
// is gone.
//
// A thread is gone only once the C library and every library it used (a TLS library, say) have
// run their per-thread clean-up, which happens after the thread's function has returned. A
// detached thread can still be doing that while `main` returns and the process's static
// destructors and library clean-up run, and the two then free the same memory.
//
// Supports: starting threads from any thread; joining the ones whose function has ended, on the
// next start; joining all of them once, after which nothing more starts.
// Does not: stop a thread; `join_all` waits for every function to return by itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvora::platform {

class ThreadSet {
  public:
    ThreadSet() = default;
    // Joins what is left, as `join_all` does.
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `body` on a thread of its own. False when `join_all` has begun; throws
    // std::system_error when no thread can be had, as std::thread does.
    bool start(std::move_only_function<void()> body);

    // Waits until every thread started so far has ended, its per-thread clean-up included. A
    // call from one of the set's own threads leaves that one thread running.
    void join_all();

    // Threads started and not yet joined, running ones included.
    std::size_t size() const;

  private:
    std::vector<std::thread> take_ended_locked();

    mutable std::mutex mutex_;
    bool closed_ = false;
    uint64_t next_key_ = 0;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> ended_;
};

}  // namespace zelvora::platform
