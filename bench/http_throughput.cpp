// Speed of the HTTP layer alone: five parallel ranged GETs of one file, bodies read piece by
// piece and thrown away, as the chunk tasks read them (without the disk and the hashing).
//
//   http-throughput                 serves a generated file of 2048 MiB from the test mirror
//   http-throughput --mib N         ... of N MiB
//   http-throughput URL             reads URL instead (its size from a HEAD request)
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "support/test_mirror.hpp"

using namespace zelvora::platform;
using namespace zelvora::platform::http;

namespace {

constexpr int PARTS = 5;

struct Part {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
    uint64_t received = 0;
    uint64_t pieces = 0;
    uint8_t checksum = 0;
    std::string error;
};

void read_part(Client& client, const std::string& url, Part& part) {
    auto r = client.send(
        {Method::Get, url, {{"Range", fmt::format("bytes={}-{}", part.start, part.end)}}});
    if (!r) {
        part.error = r.error().text();
        return;
    }
    if (r->status() != 206) {
        part.error = fmt::format("status {}", r->status());
        return;
    }
    for (;;) {
        auto ev = r->next_piece(nullptr, std::chrono::milliseconds(100));
        switch (ev.kind) {
            case BodyEventKind::Data:
                part.received += ev.data.size();
                ++part.pieces;
                // One byte per page keeps the pieces from being skipped unread.
                for (size_t i = 0; i < ev.data.size(); i += 4096) {
                    part.checksum ^= ev.data[i];
                }
                break;
            case BodyEventKind::Tick:
                break;
            case BodyEventKind::End:
                return;
            case BodyEventKind::Cancelled:
            case BodyEventKind::Failed:
                part.error = ev.error ? ev.error->text() : "cancelled";
                return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> url;
    uint64_t mib = 2048;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--mib" && i + 1 < argc) {
            mib = std::strtoull(argv[++i], nullptr, 10);
        } else {
            url = std::string(a);
        }
    }

    ClientConfig config;
    config.user_agent = "ZelvoraBench/1.0 (bench)";
    auto client = build_client(config);
    if (!client) {
        fmt::print(stderr, "cannot build the client: {}\n", client.error().text());
        return 1;
    }

    std::unique_ptr<zelvora::test::TestMirror> mirror;
    uint64_t size = mib << 20;
    if (!url) {
        mirror = std::make_unique<zelvora::test::TestMirror>();
        mirror->add_file("/big.bin", zelvora::test::FileContent::generated(size, 1));
        url = mirror->url("/big.bin");
    } else {
        auto head = (*client)->send({Method::Head, *url, {}});
        if (!head || !head->content_length()) {
            fmt::print(stderr, "no size for {}\n", *url);
            return 1;
        }
        size = *head->content_length();
    }

    std::vector<Part> parts(PARTS);
    const uint64_t share = size / PARTS;
    for (int i = 0; i < PARTS; ++i) {
        parts[i].start = i * share;
        parts[i].end = i == PARTS - 1 ? size - 1 : (i + 1) * share - 1;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& p : parts) {
        threads.emplace_back([&] { read_part(**client, *url, p); });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    uint64_t received = 0;
    uint64_t pieces = 0;
    for (const auto& p : parts) {
        if (!p.error.empty()) {
            fmt::print(stderr, "part {}-{}: {}\n", p.start, p.end, p.error);
            return 1;
        }
        received += p.received;
        pieces += p.pieces;
    }
    if (received != size) {
        fmt::print(stderr, "received {} of {} bytes\n", received, size);
        return 1;
    }
    const double mibs = double(received) / (1024.0 * 1024.0);
    fmt::print(
        "{} parallel ranged GETs of {}: {:.1f} MiB in {:.2f} s = {:.1f} MiB/s ({} pieces, {:.0f} "
        "KiB average)\n",
        PARTS, *url, mibs, secs, mibs / secs, pieces, double(received) / 1024.0 / double(pieces));
    return 0;
}
