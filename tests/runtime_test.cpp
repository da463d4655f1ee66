#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/thread_set.hpp"
#include "support/thread_count.hpp"
#include "support/wait_until.hpp"

using namespace zelvora::platform;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Runtime> make_runtime() {
    auto rt = Runtime::build();
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

// Sets the flag when the task that holds it ends, by its return or by its unwinding at an abort.
struct SetOnUnwind {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& flag;
    ~SetOnUnwind() {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }
};

// Stands for a library's per-thread state (a TLS library's, the C library's) that is torn down
// when its thread exits, after the thread's own function has returned.
std::atomic<int> slow_exits_done{0};
struct SlowThreadExit {
    bool armed = false;
    ~SlowThreadExit() {
        if (armed) {
            std::this_thread::sleep_for(100ms);
            ++slow_exits_done;
        }
    }
};
thread_local SlowThreadExit slow_thread_exit;

}  // namespace

TEST(Runtime, TaskResultPanicAndVoid) {
    auto rt = make_runtime();
    auto h = rt->handle();
    auto ok = h.spawn([] { return 42; });
    auto boom = h.spawn([]() -> int { throw std::runtime_error("boom"); });
    auto unit = h.spawn([] {});
    EXPECT_EQ(ok.join().value(), 42);
    auto err = boom.join();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().is_panic());
    EXPECT_NE(err.error().description.find("boom"), std::string::npos);
    EXPECT_TRUE(unit.join().has_value());
}

TEST(Runtime, AbortEndsTaskAtItsNextWait) {
    auto rt = make_runtime();
    std::atomic<bool> reached_after_wait{false};
    std::atomic<bool> unwound{false};
    std::promise<void> at_wait;
    auto h = rt->handle().spawn([&] {
        struct Guard {
            std::atomic<bool>& flag;
            ~Guard() { flag = true; }
        } g{unwound};
        CancellationToken never;
        CancelledEvent ev(never);
        at_wait.set_value();
        wait_first({&ev});  // waits forever unless aborted
        reached_after_wait = true;
    });
    ASSERT_EQ(at_wait.get_future().wait_for(zelvora::test::PATIENCE), std::future_status::ready);
    h.abort();
    auto r = h.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(reached_after_wait);
    EXPECT_TRUE(unwound);
}

// A blocking job cannot be stopped, so a task aborted while it joins one ends only after the job:
// nothing a task started (a file write, say) may still run once the task has ended.
TEST(Runtime, TaskAbortedWhileJoiningABlockingJobEndsAfterTheJob) {
    auto rt = make_runtime();
    std::mutex mutex;
    std::condition_variable changed;
    bool job_started = false;
    bool released = false;
    std::atomic<bool> job_done{false};
    auto task = rt->handle().spawn([&] {
        (void)join_blocking([&] {
            std::unique_lock lock(mutex);
            job_started = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            job_done = true;
        });
        ADD_FAILURE() << "the abort ends the task at its join";
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return job_started; }));
    }
    task.abort();
    JoinEvent<Unit> finished(task);
    TimerEvent window(300ms);
    EXPECT_EQ(wait_first({&finished, &window}), 1u) << "the task ended while its job still ran";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    auto r = task.join();
    EXPECT_TRUE(job_done);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
}

// A join is a wait like any other: a task aborted, or whose runtime shuts down, ends there also
// when what it joins has already finished, instead of running on with the result.
TEST(Runtime, AbortedTaskEndsAtTheJoinOfAFinishedTaskOrJob) {
    for (const bool by_shutdown : {false, true}) {
        for (const bool joins_task : {false, true}) {
            SCOPED_TRACE(testing::Message() << (by_shutdown ? "shutdown" : "abort") << ", joins a "
                                            << (joins_task ? "task" : "blocking job"));
            auto rt = make_runtime();
            std::atomic<bool> joined_is_finished{false};
            std::atomic<bool> ran_on{false};
            auto task = rt->handle().spawn([&] {
                auto joined = joins_task ? current_runtime().spawn([] {})
                                         : current_runtime().spawn_blocking([] {});
                // Polled, not waited for: a wait of the runtime would end the task before the
                // join.
                if (!zelvora::test::wait_until([&] { return joined.is_finished(); })) {
                    ADD_FAILURE() << "the joined one did not finish";
                    return;
                }
                joined_is_finished = true;
                if (!zelvora::test::wait_until(current_task_aborted)) {
                    ADD_FAILURE() << "the task was not aborted";
                    return;
                }
                (void)joined.join();
                ran_on = true;
            });
            ASSERT_TRUE(zelvora::test::wait_until([&] { return joined_is_finished.load(); }));
            if (by_shutdown) {
                rt.reset();
            } else {
                task.abort();
            }
            const auto r = task.join();
            EXPECT_FALSE(ran_on) << "the task ran on past the join";
            EXPECT_TRUE(!r.has_value() && r.error().is_cancelled()) << "the task was not cancelled";
        }
    }
}

// The running job lasts until the shutdown has begun, which the waiting task's unwinding tells.
TEST(Runtime, ShutdownDropsQueuedJobsWaitsForRunningOnesAndEndsTasks) {
    auto rt = Runtime::build(RuntimeOptions{.max_blocking_threads = 1}).value();
    std::mutex mutex;
    std::condition_variable changed;
    bool running_started = false, shutdown_seen = false;
    std::atomic<bool> running_done{false}, queued_ran{false};
    auto running = rt->handle().spawn_blocking([&] {
        std::unique_lock lock(mutex);
        running_started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return shutdown_seen; });
        running_done = true;
    });
    auto queued = rt->handle().spawn_blocking([&] { queued_ran = true; });
    auto waiting_task = rt->handle().spawn([&] {
        const SetOnUnwind on_unwind{mutex, changed, shutdown_seen};
        CancellationToken never;
        CancelledEvent ev(never);
        wait_first({&ev});
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return running_started; }));
    }
    rt.reset();  // shutdown
    EXPECT_TRUE(running_done);
    EXPECT_FALSE(queued_ran);
    EXPECT_TRUE(running.join().has_value());
    auto q = queued.join();
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().is_cancelled());
    auto t = waiting_task.join();
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().is_cancelled());
}

// Once the runtime is dropped none of its threads may still be exiting: `main` returns next, and
// the process's static destructors and library clean-up must not race a thread's own clean-up.
TEST(Runtime, NoThreadOutlivesTheRuntime) {
    const auto threads_before = zelvora::test::baseline_thread_count();
    slow_exits_done = 0;
    auto rt = Runtime::build(RuntimeOptions{.max_blocking_threads = 4}).value();
    auto h = rt->handle();
    std::mutex mutex;
    std::condition_variable changed;
    int armed = 0;
    int armed_threads = 0;  // the two jobs may share a pool thread
    bool shutdown_seen = false;
    auto arm = [&] {
        std::lock_guard lock(mutex);
        if (!slow_thread_exit.armed) {
            slow_thread_exit.armed = true;
            ++armed_threads;
        }
        ++armed;
        changed.notify_all();
    };
    (void)h.spawn(arm);  // ends at once
    (void)h.spawn([&] {  // waits until the shutdown ends it, which lets the last job end
        const SetOnUnwind on_unwind{mutex, changed, shutdown_seen};
        arm();
        CancellationToken never;
        CancelledEvent ev(never);
        wait_first({&ev});
    });
    (void)h.spawn_blocking(arm).join();  // its pool thread stays idle afterwards
    (void)h.spawn_blocking([&] {         // still running when the shutdown begins
        arm();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return shutdown_seen; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return armed == 4; });
    }
    rt.reset();
    EXPECT_EQ(slow_exits_done.load(), armed_threads);
    EXPECT_TRUE(zelvora::test::thread_count_settles_at(threads_before))
        << "threads: " << zelvora::test::process_thread_count() << ", before: " << threads_before;
}

TEST(Runtime, BlockingPoolGrowsForConcurrentJobs) {
    auto rt = make_runtime();
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::atomic<bool> gave_up{false};
    std::vector<JoinHandle<Unit>> jobs;
    for (int i = 0; i < 8; ++i) {
        jobs.push_back(rt->handle().spawn_blocking([&] {
            int now = ++inside;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Stays until another job runs beside it. In a pool that does not grow the first
            // job runs out the wait, the rest do not wait, and the peak stays at one.
            if (!zelvora::test::wait_until([&] { return peak.load() > 1 || gave_up.load(); })) {
                gave_up = true;
            }
            --inside;
        }));
    }
    for (auto& j : jobs) {
        EXPECT_TRUE(j.join().has_value());
    }
    EXPECT_GT(peak.load(), 1);
}

// An owner that lives as long as the program (the runtime, the launcher) starts thread after
// thread: those that have ended are joined as new ones start, not held until the set closes.
TEST(ThreadSet, EndedThreadsDoNotPileUpInALongRun) {
    constexpr size_t RUN = 100;
    ThreadSet set;
    for (size_t i = 0; i < RUN; ++i) {
        std::atomic<bool> done{false};
        ASSERT_TRUE(set.start([&done] { done = true; }));
        ASSERT_TRUE(zelvora::test::wait_until([&] { return done.load(); }));
    }
    // The last few may not have told their end yet when the next one starts.
    EXPECT_LT(set.size(), RUN / 2);
}

TEST(CancellationToken, ChildFiresWithParentOnlyAndStaysCancelled) {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());

    auto second = parent.child_token();
    parent.cancel();
    parent.cancel();
    EXPECT_TRUE(parent.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_TRUE(
        parent.child_token().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, WakesAWaitAtOnce) {
    CancellationToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
    });
    CancelledEvent ev(token);
    TimerEvent timeout(10s);
    EXPECT_EQ(wait_first({&ev, &timeout}), 0u);
    t.join();
}

TEST(Notify, NotificationBeforeTheWaitIsNotSeen) {
    Notify n;
    n.notify_waiters();
    NotifiedEvent late(n);
    TimerEvent t(50ms);
    EXPECT_EQ(wait_first({&late, &t}), 1u);

    NotifiedEvent registered(n);
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        n.notify_waiters();
    });
    TimerEvent timeout(10s);
    EXPECT_EQ(wait_first({&registered, &timeout}), 0u);
    waker.join();
}

TEST(WaitFirst, LooksAtEventsInTheGivenOrder) {
    CancellationToken a, b;
    a.cancel();
    b.cancel();
    CancelledEvent ea(a), eb(b);
    EXPECT_EQ(wait_first({&ea, &eb}), 0u);
    EXPECT_EQ(wait_first({&eb, &ea}), 0u);
    // The random variant picks either of two ready events, over many tries both.
    bool seen[2] = {false, false};
    for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) {
        seen[wait_first_random({&ea, &eb})] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(BoundedChannel, FullClosedAndEmpty) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().first, TrySendError::Full);
    EXPECT_EQ(full.error().second, 3);

    EXPECT_EQ(rx.try_recv().value(), 1);
    auto tx2 = tx;
    tx.release();
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // a sender is still alive
    tx2.release();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedChannel, SendToAGoneReceiverHandsTheValueBack) {
    auto [tx, rx] = bounded_channel<std::string>(1);
    { auto gone = std::move(rx); }
    auto r = tx.try_send("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().first, TrySendError::Closed);
    auto w = tx.send("y");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "y");
}

TEST(BoundedChannel, WaitingSendWaitsForRoom) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::thread reader([&rx = rx] {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(rx.try_recv().value(), 1);
    });
    EXPECT_TRUE(tx.send(2).has_value());
    reader.join();
    EXPECT_EQ(rx.recv().value(), 2);
}

TEST(WatchChannel, RefusesASendWithNoReceiverAndKeepsTheOldValue) {
    auto [tx, rx] = watch_channel<std::string>("initial");
    EXPECT_TRUE(tx.send("first").has_value());
    EXPECT_EQ(rx.current(), "first");
    EXPECT_EQ(rx.version(), 1u);
    { auto gone = std::move(rx); }
    auto r = tx.send("second");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "second");
    EXPECT_EQ(tx.current(), "first");
}

TEST(WatchChannel, ClosedWhenTheLastSenderGoes) {
    auto [tx, rx] = watch_channel<int>(0);
    auto tx2 = tx;
    tx.release();
    EXPECT_FALSE(rx.is_closed());
    tx2.release();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.current(), 0);  // the value stays readable
}
