/*
 * Tests a circuit breaker that takes an injected clock, so time moves only when the test assigns a
 * new value. The table test replays Allow, Success and Failure calls at set millisecond offsets,
 * and after each call it checks the state, the failure count and the opened-at time. Per the
 * table, five failures in a row open the breaker, and an Allow 30 s after opened_at half-opens it.
 * A half-open success then closes it, and a half-open failure reopens it at that moment. Further
 * tests cover a new breaker, the shared CIRCUIT_BREAKER() instance across threads, and failures
 * reported concurrently.
 */
#include "circuit_breaker/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace zelvora::circuit_breaker {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Selects which breaker method a step calls: allow_request, record_success or record_failure.
enum class Op { Allow, Success, Failure };

// One call at a moment of the fake clock (milliseconds from its start) and what must hold after
// it. `answer` is checked for Allow only; `opened_at` is in milliseconds from the start.
struct Step {
    Op op;
    int64_t at_ms;
    BreakerState state;
    // Expected consecutive_failures() after the call.
    uint32_t count;
    // std::nullopt means opened_at() must be empty after the call.
    std::optional<int64_t> opened_at_ms;
    // Defaults to true so Success and Failure steps can leave it out.
    bool answer = true;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Builds n Failure steps at one moment, each expecting Closed with counts first_count,
// first_count+1 and so on; failures(4, 1000, 1) expects counts 1 to 4, one short of opening.
std::vector<Step> failures(int n, int64_t at_ms, uint32_t first_count) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        steps.push_back({Op::Failure, at_ms, BreakerState::Closed, first_count + i, std::nullopt});
    }
    return steps;
}

// Flattens the parts in the order given, so each scenario reads as a single sequence of steps.
std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Short names keep the scenario table readable.
constexpr auto Closed = BreakerState::Closed;
constexpr auto Open = BreakerState::Open;
constexpr auto HalfOpen = BreakerState::HalfOpen;

// Five failures at t = 1 s open the breaker there.
std::vector<Step> opened_at_1s() {
    // Steps 1 to 4 stay Closed with counts 1 to 4; the fifth failure at 1000 ms gives Open, count
    // 5 and opened_at 1000.
    return concat({failures(4, 1000, 1), {{Op::Failure, 1000, Open, 5, 1000}}});
}

TEST(CircuitBreaker, TransitionTable) {
    // With opened_at at 1000 ms, the window ends at 31000: 30900 is refused and 31000 half-opens.
    // A half-open failure at 32000 moves opened_at to 32000, so the next window ends at 62000. A
    // success while Open zeroes the count but leaves the state and opened_at as they are.
    const Scenario scenarios[] = {
        {"closed passes and counts", concat({{{Op::Allow, 0, Closed, 0, std::nullopt, true},
                                              {Op::Success, 0, Closed, 0, std::nullopt}},
                                             failures(4, 0, 1),
                                             {{Op::Allow, 0, Closed, 4, std::nullopt, true}}})},
        {"a success resets the count",
         concat(
             {failures(4, 0, 1), {{Op::Success, 0, Closed, 0, std::nullopt}}, failures(4, 0, 1)})},
        {"fifth failure opens",
         concat({opened_at_1s(), {{Op::Allow, 1000, Open, 5, 1000, false}}})},
        {"29.9 s refused, 30 s exactly half-opens",
         concat({opened_at_1s(),
                 {{Op::Allow, 30900, Open, 5, 1000, false},
                  {Op::Allow, 31000, HalfOpen, 5, 1000, true},
                  {Op::Allow, 31000, HalfOpen, 5, 1000, true}}})},
        {"later than 30 s half-opens",
         concat({opened_at_1s(), {{Op::Allow, 500000, HalfOpen, 5, 1000, true}}})},
        {"half-open success closes", concat({opened_at_1s(),
                                             {{Op::Allow, 31000, HalfOpen, 5, 1000, true},
                                              {Op::Success, 32000, Closed, 0, 1000},
                                              {Op::Allow, 32000, Closed, 0, 1000, true}}})},
        {"half-open failure reopens now", concat({opened_at_1s(),
                                                  {{Op::Allow, 31000, HalfOpen, 5, 1000, true},
                                                   {Op::Failure, 32000, Open, 6, 32000},
                                                   {Op::Allow, 61900, Open, 6, 32000, false},
                                                   {Op::Allow, 62000, HalfOpen, 6, 32000, true}}})},
        {"success while open keeps it open; a later failure does not move opened_at",
         concat({opened_at_1s(),
                 {{Op::Success, 2000, Open, 0, 1000},
                  {Op::Failure, 3000, Open, 1, 1000},
                  {Op::Allow, 30900, Open, 1, 1000, false},
                  {Op::Allow, 31000, HalfOpen, 1, 1000, true}}})},
        {"half-open failure reopens whatever the count",
         concat({opened_at_1s(),
                 {{Op::Success, 2000, Open, 0, 1000},
                  {Op::Allow, 31000, HalfOpen, 0, 1000, true},
                  {Op::Failure, 40000, Open, 1, 40000}}})},
        {"failure while open at the threshold restarts the 30 s",
         concat({opened_at_1s(),
                 {{Op::Failure, 20000, Open, 6, 20000},
                  {Op::Allow, 49900, Open, 6, 20000, false},
                  {Op::Allow, 50000, HalfOpen, 6, 20000, true}}})},
        {"a clock behind opened_at counts as no time passed",
         concat({opened_at_1s(), {{Op::Allow, 0, Open, 5, 1000, false}}})},
    };

    // Each scenario gets its own breaker and clock, so no state leaks between rows.
    for (const Scenario& scenario : scenarios) {
        // The start sits well past the clock's zero point, and every step's time is measured from
        // it.
        const auto start = std::chrono::steady_clock::time_point{} + 1000h;
        auto now = start;
        // The lambda captures now by reference, so each assignment to now below moves the
        // breaker's clock.
        CircuitBreaker breaker([&now] { return now; });
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            // Labels any failed expectation with the scenario name and step index.
            SCOPED_TRACE(testing::Message() << scenario.name << ", step " << i);
            // The clock is set before the call, so the call sees the step's moment.
            now = start + Ms(step.at_ms);
            switch (step.op) {
                case Op::Allow:
                    // Only Allow produces an answer to compare; the other two operations are
                    // checked only through the state that follows.
                    EXPECT_EQ(breaker.allow_request(), step.answer);
                    break;
                case Op::Success:
                    breaker.record_success();
                    break;
                case Op::Failure:
                    breaker.record_failure();
                    break;
            }
            EXPECT_EQ(breaker.state(), step.state);
            EXPECT_EQ(breaker.consecutive_failures(), step.count);
            const auto opened_at = breaker.opened_at();
            // ASSERT ends the whole test on a mismatch, so the dereference below runs only when
            // both sides hold a value.
            ASSERT_EQ(opened_at.has_value(), step.opened_at_ms.has_value());
            if (opened_at) {
                // Compares absolute time points, because opened_at() returns a clock value rather
                // than an offset.
                EXPECT_EQ(*opened_at, start + Ms(*step.opened_at_ms));
            }
        }
    }
}

TEST(CircuitBreaker, ANewBreakerIsClosedAndAllows) {
    CircuitBreaker breaker;
    EXPECT_EQ(breaker.state(), BreakerState::Closed);
    EXPECT_EQ(breaker.consecutive_failures(), 0u);
    EXPECT_EQ(breaker.opened_at(), std::nullopt);
    EXPECT_TRUE(breaker.allow_request());
}

TEST(CircuitBreaker, ProcessWideInstanceIsSharedAndCountsEveryCaller) {
    // Each thread writes only its own slot, so no lock is needed.
    std::vector<CircuitBreaker*> seen(8, nullptr);
    {
        // The jthreads join when this block ends, so every slot is written before the checks below
        // read them.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &CIRCUIT_BREAKER(); });
        }
    }
    for (CircuitBreaker* b : seen) {
        // All eight threads and this thread must get the same object.
        EXPECT_EQ(b, &CIRCUIT_BREAKER());
    }

    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Puts the shared instance on a fixed clock, so no time passes during the failures below.
    CIRCUIT_BREAKER().reset_for_testing([&now] { return now; });
    // Failures from several tasks at once all count: the fifth opens the breaker.
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 5; ++i) {
            // Five threads each report one failure; the count must reach exactly 5, so no
            // concurrent update may be lost.
            threads.emplace_back([] { CIRCUIT_BREAKER().record_failure(); });
        }
    }
    EXPECT_EQ(CIRCUIT_BREAKER().state(), BreakerState::Open);
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 5u);
    // The clock never moves, so the 30 s wait cannot pass and the request is refused.
    EXPECT_FALSE(CIRCUIT_BREAKER().allow_request());

    // Called without a clock; afterwards the instance is Closed with no failures and no opened_at,
    // so later users of it start clean.
    CIRCUIT_BREAKER().reset_for_testing();
    EXPECT_EQ(CIRCUIT_BREAKER().state(), BreakerState::Closed);
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 0u);
    EXPECT_EQ(CIRCUIT_BREAKER().opened_at(), std::nullopt);
}

TEST(CircuitBreaker, ConcurrentReportsAreAllApplied) {
    CircuitBreaker breaker;
    // Atomic because all four threads add to it.
    std::atomic<int> allowed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    if (breaker.allow_request()) {
                        allowed.fetch_add(1);
                    }
                    // Four threads times 1000 failures gives the 4000 expected below.
                    breaker.record_failure();
                }
            });
        }
    }
    EXPECT_EQ(breaker.consecutive_failures(), 4000u);
    EXPECT_EQ(breaker.state(), BreakerState::Open);
    // Each thread asks before its first failure, so the earliest failure follows a request made
    // with no failures recorded, which a Closed breaker answers with true.
    EXPECT_GE(allowed.load(), 1);
}

}  // namespace
}  // namespace zelvora::circuit_breaker
