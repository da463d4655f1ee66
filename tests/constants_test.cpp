// The production values of the engine's, the client's and the program's tuning constants, in one
// place: the other tests run with these or with short values of their own, and say why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "api/catalogue.hpp"
#include "api/shared_client.hpp"
#include "app/actions.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/chunk_worker.hpp"
#include "downloader/files.hpp"
#include "downloader/retry.hpp"

namespace zelvora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The breaker's time-outs go through duration_cast because their own duration type is not named
// here. The cast truncates toward zero, so a sub-millisecond remainder would not show. The chrono
// literals in the expected column convert exactly, for example 1s to 1000ms.
TEST(ProductionConstants, Durations) {
    const auto client = api::production_client_config();
    // A default-constructed breaker is checked beside the class constants, so a constructor that
    // ignored them would fail here even while the constants stay right.
    const circuit_breaker::CircuitBreaker breaker;
    // Each value keeps its name beside it, and EXPECT_EQ does not stop the loop, so one run
    // reports every drifted constant by name.
    const struct {
        const char* name;
        milliseconds value;
        milliseconds expected;
    } cases[] = {
        {"retry second", downloader::retry_second(), 1s},
        {"soft reconnect delay", downloader::SOFT_RECONNECT_DELAY, 1s},
        {"circuit open delay", downloader::CIRCUIT_OPEN_DELAY, 30s},
        {"largest back-off", downloader::MAX_BACKOFF, 60s},
        {"breaker reset time-out",
         std::chrono::duration_cast<milliseconds>(circuit_breaker::CircuitBreaker::RESET_TIMEOUT),
         30s},
        {"a new breaker's reset time-out",
         std::chrono::duration_cast<milliseconds>(breaker.reset_timeout()), 30s},
        {"connect time-out", client.connect_timeout, 15s},
        {"read time-out", client.read_timeout, 60s},
        {"TCP keep-alive", client.tcp_keepalive, 30s},
        {"progress cadence", downloader::PROGRESS_INTERVAL, 250ms},
        {"pause poll cadence", downloader::PAUSE_POLL_INTERVAL, 100ms},
        {"cancel cool-down", app::CANCEL_COOLDOWN, 2s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
}

TEST(ProductionConstants, Counts) {
    const auto client = api::production_client_config();
    const circuit_breaker::CircuitBreaker breaker;
    // All counts are widened to uint64_t so they fit one table. Worked values: 64u << 20 is
    // 67,108,864 bytes (64 MiB), 786,432 is 768 × 1024 and 524,288 is 512 × 1024.
    const struct {
        const char* name;
        uint64_t value;
        uint64_t expected;
    } cases[] = {
        {"consecutive failures before giving up", downloader::MAX_CONSECUTIVE_FAILURES, 5},
        {"breaker failure threshold", circuit_breaker::CircuitBreaker::FAILURE_THRESHOLD, 5},
        {"a new breaker's failure threshold", breaker.failure_threshold(), 5},
        {"chunks at most", downloader::MAX_CHUNKS, 5},
        {"redirects at most", static_cast<uint64_t>(client.max_redirects), 10},
        {"catalogue body limit", api::CATALOGUE_BODY_LIMIT, 64u << 20},
        {"read buffer", downloader::READ_BUFFER_CAPACITY, 786'432},
        {"flush threshold", downloader::FLUSH_THRESHOLD, 524'288},
        {"progress channel capacity", downloader::PROGRESS_CHANNEL_CAPACITY, 256},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace zelvora
