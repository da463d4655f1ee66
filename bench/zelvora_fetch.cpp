// Engine driver for benchmarks and end-to-end tests: runs one download without a window and
// prints every status it observes as one JSON line on stdout.
//
//   zelvora-fetch --record FILE.json --out DIR [--method Http|AzureBlobSdk]
//   zelvora-fetch --origin URL --sku CODE --out DIR [--method ...]
//
// Exit status: 0 Done, 1 Failed, 2 Cancelled, 3 bad arguments or a failed catalogue.
// SIGINT cancels through the handle, SIGUSR1 pauses, SIGUSR2 resumes.
#include <fmt/format.h>
#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/catalogue.hpp"
#include "api/product.hpp"
#include "api/shared_client.hpp"
#include "api/zelvora_download.hpp"
#include "downloader/downloader.hpp"
#include "downloader/error.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

using namespace zelvora;
using downloader::PhaseKind;

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_CANCELLED = 2;
constexpr int EXIT_USAGE = 3;

// Wakes the main loop whenever the engine publishes.
class Waiter final : public platform::Repainter {
  public:
    void request_repaint() override {
        {
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        cv_.notify_all();
    }
    void wait_for_change(uint64_t& seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return requests_ != seen; });
        seen = requests_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t requests_ = 0;
};

std::string_view phase_name(PhaseKind k) {
    switch (k) {
        case PhaseKind::Idle:
            return "Idle";
        case PhaseKind::Downloading:
            return "Downloading";
        case PhaseKind::Paused:
            return "Paused";
        case PhaseKind::Retrying:
            return "Retrying";
        case PhaseKind::Verifying:
            return "Verifying";
        case PhaseKind::Assembling:
            return "Assembling";
        case PhaseKind::Done:
            return "Done";
        case PhaseKind::Failed:
            return "Failed";
        case PhaseKind::Cancelled:
            return "Cancelled";
    }
    return "?";
}

std::string json_number(double v) {
    if (!std::isfinite(v)) {
        return "null";  // +inf eta of a download whose speed is 0
    }
    return fmt::format("{}", v);
}

std::string status_json(const downloader::DownloadStatus& s) {
    std::string phase = fmt::format("{{\"name\":\"{}\"", phase_name(s.phase.kind));
    if (s.phase.kind == PhaseKind::Retrying) {
        phase +=
            fmt::format(",\"attempt\":{},\"delay_secs\":{}", s.phase.attempt, s.phase.delay_secs);
    }
    phase += "}";
    std::string chunks = "[";
    for (size_t i = 0; i < s.chunks.size(); ++i) {
        const auto& c = s.chunks[i];
        chunks += fmt::format("{}{{\"index\":{},\"downloaded\":{},\"size\":{},\"done\":{}}}",
                              i ? "," : "", c.index, c.downloaded, c.size, c.done);
    }
    chunks += "]";
    std::string message = s.message
                              ? fmt::format("\"{}\"", platform::ascii::escape_json(*s.message))
                              : std::string("null");
    return fmt::format(
        "{{\"phase\":{},\"downloaded\":{},\"total\":{},\"speed\":{},\"eta\":{},\"message\":{},"
        "\"chunks\":{}}}",
        phase, s.downloaded, s.total, json_number(s.speed), json_number(s.eta), message, chunks);
}

void usage() {
    std::cerr << "usage: zelvora-fetch (--record FILE.json | --origin URL --sku CODE) --out DIR "
                 "[--method Http|AzureBlobSdk]\n";
}

std::optional<api::Product> product_for_code(std::string_view code) {
    for (auto p : api::ALL_PRODUCTS) {
        if (api::product_code(p) == code) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> record_file, origin, sku, out;
    auto method = downloader::DownloadMethod::Http;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 < argc) {
                return std::string(argv[++i]);
            }
            return std::nullopt;
        };
        if (a == "--record") {
            record_file = value();
        } else if (a == "--origin") {
            origin = value();
        } else if (a == "--sku") {
            sku = value();
        } else if (a == "--out") {
            out = value();
        } else if (a == "--method") {
            auto m = value();
            if (m == "Http") {
                method = downloader::DownloadMethod::Http;
            } else if (m == "AzureBlobSdk") {
                method = downloader::DownloadMethod::AzureBlobSdk;
            } else {
                usage();
                return EXIT_USAGE;
            }
        } else {
            usage();
            return EXIT_USAGE;
        }
    }
    if (!out || (record_file.has_value() == origin.has_value()) || (origin && !sku)) {
        usage();
        return EXIT_USAGE;
    }

    // Signals are taken by one thread of our own, so they never interrupt the engine.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (auto r = log::init_logger(log::level_from_env()); !r) {
        std::cerr << "failed to init logger: " << r.error() << "\n";
        return EXIT_USAGE;
    }

    std::optional<api::ZelvoraDownload> record;
    if (record_file) {
        std::ifstream in(*record_file, std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << *record_file << "\n";
            return EXIT_USAGE;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        auto parsed = api::parse_zelvora_download(ss.str());
        if (!parsed) {
            std::cerr << "bad record: " << parsed.error() << "\n";
            return EXIT_USAGE;
        }
        record = std::move(*parsed);
    } else {
        auto product = product_for_code(*sku);
        if (!product) {
            std::cerr << "unknown product code " << *sku << "\n";
            return EXIT_USAGE;
        }
        const api::SharedClient client = api::shared_client();
        if (!client) {
            std::cerr << downloader::DownloadError::network(client.error().text()).message()
                      << "\n";
            return EXIT_USAGE;
        }
        auto records = api::fetch_downloads_from(**client, *origin);
        if (!records) {
            std::cerr << downloader::DownloadError::network(records.error().text()).message()
                      << "\n";
            return EXIT_USAGE;
        }
        const auto* found = api::find_by_sku(*records, *product);
        if (!found) {
            std::cerr << "no record for " << *sku << " in the catalogue\n";
            return EXIT_USAGE;
        }
        record = api::clone_zelvora_download(*found);
    }

    auto runtime = platform::Runtime::build();
    if (!runtime) {
        std::cerr << "failed to build the async runtime: " << runtime.error() << "\n";
        return EXIT_USAGE;
    }
    auto waiter = std::make_shared<Waiter>();
    auto handle = downloader::spawn_download((*runtime)->handle(), std::move(*record),
                                             std::filesystem::path(*out), method,
                                             platform::RepaintHandle(waiter));

    std::atomic<bool> finished{false};
    std::thread signal_thread([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) {
                continue;
            }
            if (finished.load()) {
                return;
            }
            if (sig == SIGINT || sig == SIGTERM) {
                handle.cancel();
            } else if (sig == SIGUSR1) {
                handle.pause();
            } else if (sig == SIGUSR2) {
                handle.resume();
            }
        }
    });

    int exit_code = EXIT_FAILED;
    uint64_t seen = 0;
    uint64_t printed_version = 0;
    for (;;) {
        uint64_t version = handle.status_rx.version();
        if (version != printed_version) {
            printed_version = version;
            auto s = handle.status();
            std::fputs((status_json(s) + "\n").c_str(), stdout);
            std::fflush(stdout);
            if (s.phase.kind == PhaseKind::Done) {
                exit_code = EXIT_DONE;
                break;
            }
            if (s.phase.kind == PhaseKind::Failed) {
                exit_code = EXIT_FAILED;
                break;
            }
            if (s.phase.kind == PhaseKind::Cancelled && handle.status_rx.is_closed()) {
                exit_code = EXIT_CANCELLED;
                break;
            }
            continue;
        }
        if (handle.status_rx.is_closed() && handle.status_rx.version() == printed_version) {
            // The task ended; its last status was printed above.
            auto s = handle.status();
            exit_code = s.phase.kind == PhaseKind::Cancelled ? EXIT_CANCELLED : EXIT_FAILED;
            break;
        }
        waiter->wait_for_change(seen, std::chrono::milliseconds(200));
    }

    finished = true;
    pthread_kill(signal_thread.native_handle(), SIGUSR2);
    signal_thread.join();
    runtime->reset();
    return exit_code;
}
