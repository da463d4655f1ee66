// How fast the chunk tasks react to the user's controls while five of them stream from the local
// test mirror: from `cancel` to the end of all five tasks, and from `resume` to the next request
// the mirror sees (the first and the fifth of the five new requests). Prints medians over runs.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/chunk_worker.hpp"
#include "downloader/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/log_capture.hpp"
#include "support/test_mirror.hpp"

namespace {

using namespace zelvora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using WorkerHandle = platform::JoinHandle<std::expected<void, downloader::DownloadError>>;

constexpr uint64_t FILE_SIZE = 1ull << 30;  // generated on the fly, costs no memory
constexpr uint64_t RATE_PER_REQUEST = 8u << 20;
constexpr int CHUNKS = 5;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Figures {
    double cancel_to_end = 0;
    double resume_to_first_request = 0;
    double resume_to_fifth_request = 0;
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "engine-latency: %s\n", what);
    std::exit(1);
}

Figures one_run(platform::Runtime& runtime, test::TestMirror& mirror) {
    test::TempDir dir("latency");
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto notify = std::make_shared<platform::Notify>();
    platform::CancellationToken token;
    auto [tx, rx] =
        platform::bounded_channel<downloader::ChunkReport>(downloader::PROGRESS_CHANNEL_CAPACITY);
    std::vector<uint64_t> received(CHUNKS, 0);
    const auto drain = [&] {
        while (auto r = rx.try_recv()) {
            received[r->index] += r->received;
        }
    };
    const auto all_streaming = [&] {
        const std::vector<uint64_t> before = received;
        return test::wait_until([&] {
            drain();
            for (int i = 0; i < CHUNKS; ++i) {
                if (received[i] == before[i]) {
                    return false;
                }
            }
            return true;
        });
    };

    test::LogCapture capture;
    mirror.clear_requests();
    const auto ranges = downloader::plan_chunk_ranges(FILE_SIZE, CHUNKS);
    std::vector<WorkerHandle> handles;
    for (int i = 0; i < CHUNKS; ++i) {
        downloader::ChunkWorkerArgs args{
            .index = static_cast<uint64_t>(i),
            .uri = mirror.url("/big.bin"),
            .start = ranges[i].start,
            .end = ranges[i].end,
            .total = FILE_SIZE,
            .part_path = dir / fmt::format("big.bin.part{}", i),
            .progress = tx,
            .paused = paused,
            .resume_notify = notify,
            .cancel_token = token,
        };
        handles.push_back(runtime.handle().spawn([args = std::move(args)]() mutable {
            return downloader::run_chunk_worker(std::move(args));
        }));
    }
    tx.release();
    if (!all_streaming()) {
        die("the chunk tasks did not start streaming");
    }

    Figures f;
    // Resume: every task waits in its pause wait, then one resume wakes them all.
    paused->store(true);
    const bool all_paused = test::wait_until([&] {
        for (int i = 0; i < CHUNKS; ++i) {
            if (!capture.contains(fmt::format("chunk{} paused; waiting for resume/cancel", i))) {
                return false;
            }
        }
        return true;
    });
    if (!all_paused) {
        die("the chunk tasks did not pause");
    }
    const size_t before = mirror.requests().size();
    const Clock::time_point resumed = Clock::now();
    paused->store(false);
    notify->notify_waiters();
    if (!mirror.wait_for_requests(before + CHUNKS, 30s)) {
        die("the chunk tasks did not ask again after the resume");
    }
    const auto requests = mirror.requests();
    f.resume_to_first_request = ms(requests[before].time - resumed);
    f.resume_to_fifth_request = ms(requests[before + CHUNKS - 1].time - resumed);

    // Cancel while all five stream again.
    if (!all_streaming()) {
        die("the chunk tasks did not stream after the resume");
    }
    const Clock::time_point cancelled = Clock::now();
    token.cancel();
    for (auto& h : handles) {
        (void)h.join();
    }
    f.cancel_to_end = ms(Clock::now() - cancelled);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    test::configure_client_for_tests(60s);
    circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
    auto runtime = platform::Runtime::build();
    if (!runtime) {
        die("cannot build the runtime");
    }
    test::TestMirror mirror;
    mirror.add_file("/big.bin", test::FileContent::generated(FILE_SIZE, 7));
    test::Fault paced;
    paced.rate_bytes_per_sec = RATE_PER_REQUEST;
    mirror.add_fault("/big.bin", paced);

    std::vector<double> cancel, first, fifth;
    for (int i = 0; i < runs; ++i) {
        const Figures f = one_run(**runtime, mirror);
        cancel.push_back(f.cancel_to_end);
        first.push_back(f.resume_to_first_request);
        fifth.push_back(f.resume_to_fifth_request);
    }
    fmt::print("runs: {}  (5 chunk tasks, each paced at {} MiB/s)\n", runs, RATE_PER_REQUEST >> 20);
    fmt::print("cancel -> all five chunk tasks ended:   median {:.3f} ms  (max {:.3f} ms)\n",
               median(cancel), *std::max_element(cancel.begin(), cancel.end()));
    fmt::print("resume -> first new request at mirror:  median {:.3f} ms  (max {:.3f} ms)\n",
               median(first), *std::max_element(first.begin(), first.end()));
    fmt::print("resume -> fifth new request at mirror:  median {:.3f} ms  (max {:.3f} ms)\n",
               median(fifth), *std::max_element(fifth.begin(), fifth.end()));
    return 0;
}
