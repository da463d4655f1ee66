// A runtime dropped again and again while its threads are in the middle of their work: tasks
// waiting, transfers reading a body or waiting for a head, blocking jobs running and queued. Meant
// to be run under the sanitizers as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/test_mirror.hpp"

using namespace zelvora::platform;
namespace http = zelvora::platform::http;
using namespace zelvora::test;
using namespace std::chrono_literals;

namespace {

constexpr int CYCLES = 25;

// Threads that have not yet finished their exit: each has state of its own, made by its first
// use and torn down only at the thread's very end, as a TLS library keeps per thread.
std::atomic<int> threads_not_gone{0};
struct PerThreadState {
    bool made = false;
    void touch() {
        if (!made) {
            made = true;
            ++threads_not_gone;
        }
    }
    ~PerThreadState() {
        if (made) {
            --threads_not_gone;
        }
    }
};
thread_local PerThreadState per_thread_state;

// What the test waits for; every change wakes it.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    int reading = 0;       // transfers that have had body data
    int jobs_running = 0;  // blocking jobs that have started
    int jobs_done = 0;
    bool shutdown_seen = false;

    void bump(int Progress::*field) {
        std::lock_guard lock(mutex);
        ++(this->*field);
        changed.notify_all();
    }
    bool wait_for(int reading_wanted, int jobs_wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 30s, [&] { return reading >= reading_wanted && jobs_running >= jobs_wanted; });
    }
};

std::shared_ptr<http::Client> make_client() {
    http::ClientConfig config;
    config.connect_timeout = 5s;
    config.read_timeout = 60s;
    auto client = http::build_client(std::move(config));
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
}

}  // namespace

TEST(RuntimeShutdown, DroppedInMidWorkManyTimes) {
    TestMirror mirror;
    mirror.add_file("/body", FileContent::generated(1000, 1));
    mirror.add_file("/head", FileContent::generated(1000, 2));
    mirror.add_fault("/body", {.endless_body = "zelvora "});
    mirror.add_fault("/head", {.stall_before_head = 1h});
    auto client = make_client();
    ASSERT_TRUE(client);

    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        SCOPED_TRACE(cycle);
        // Before the runtime, so that an early return drops the runtime first.
        Progress progress;
        std::vector<JoinHandle<Unit>> tasks, queued;
        auto rt = Runtime::build(RuntimeOptions{.max_blocking_threads = 2}).value();
        const RuntimeHandle h = rt->handle();

        for (int i = 0; i < 2; ++i) {
            tasks.push_back(h.spawn([&] {
                per_thread_state.touch();
                auto response = client->send({http::Method::Get, mirror.url("/body"), {}});
                ASSERT_TRUE(response.has_value());
                bool counted = false;
                for (;;) {
                    const auto ev = response->next_piece(nullptr, 100ms);
                    if (ev.kind == http::BodyEventKind::Data && !counted) {
                        counted = true;
                        progress.bump(&Progress::reading);
                    }
                    ASSERT_NE(ev.kind, http::BodyEventKind::Failed) << ev.error->text();
                }
            }));
        }
        const auto stalls_before = mirror.stalls_reached();
        tasks.push_back(h.spawn([&] {
            per_thread_state.touch();
            (void)client->send({http::Method::Get, mirror.url("/head"), {}});
            ADD_FAILURE() << "the head came";
        }));
        tasks.push_back(h.spawn([&] {
            per_thread_state.touch();
            struct OnUnwind {
                Progress& p;
                ~OnUnwind() {
                    std::lock_guard lock(p.mutex);
                    p.shutdown_seen = true;
                    p.changed.notify_all();
                }
            } on_unwind{progress};
            CancellationToken never;
            CancelledEvent ev(never);
            wait_first({&ev});
        }));
        // Both pool threads busy until the shutdown has begun, so that they run across it.
        for (int i = 0; i < 2; ++i) {
            tasks.push_back(h.spawn([&] {
                per_thread_state.touch();
                (void)join_blocking([&] {
                    per_thread_state.touch();
                    progress.bump(&Progress::jobs_running);
                    std::unique_lock lock(progress.mutex);
                    progress.changed.wait(lock, [&] { return progress.shutdown_seen; });
                    ++progress.jobs_done;
                });
            }));
        }
        ASSERT_TRUE(progress.wait_for(2, 2));
        ASSERT_TRUE(mirror.wait_for_stalls(stalls_before + 1));
        for (int i = 0; i < 2; ++i) {
            queued.push_back(h.spawn_blocking([] { ADD_FAILURE() << "a queued job ran"; }));
        }

        rt.reset();

        EXPECT_EQ(threads_not_gone.load(), 0);
        EXPECT_EQ(progress.jobs_done, 2);
        for (auto& t : tasks) {
            const auto r = t.join();
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_cancelled());
        }
        for (auto& q : queued) {
            const auto r = q.join();
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().is_cancelled());
        }
        mirror.release_stalls();
    }
}
