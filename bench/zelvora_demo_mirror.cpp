// A local mirror to watch the program work: serves the catalogue and four installation files of a
// few hundred MiB, generated on the fly and sent at a limited rate, on 127.0.0.1.
//
//   zelvora-demo-mirror [--port N] [--rate BYTES_PER_SEC] [--size-mib N]
//
// --port      port to listen on (default 0: any free port)
// --rate      bytes per second of each response body (default: a five-range download of each
//             file takes about a minute); 0 sends at full speed
// --size-mib  size of the largest file; the others are 13/15, 11/15 and 9/15 of it (default 300)
//
// Prints "ready PORT" on stdout once it serves, and runs until SIGINT or SIGTERM.
#include <fmt/core.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_mirror.hpp"

namespace {

using zelvora::test::FileContent;
using zelvora::test::TestMirror;

constexpr const char* CATALOGUE_ROUTE = "/api/zelvorapublicdownloads/v1/downloads";
constexpr const char* VERSION = "3.0.10";
constexpr std::uint64_t MIB = 1024 * 1024;

enum class Digest { Sha512, Sha256, None };

struct Edition {
    const char* code;
    const char* name;
    std::uint64_t fifteenths;  // size relative to the largest file
    Digest digest;
};

constexpr Edition EDITIONS[] = {
    {"ZV9QT", "Tovrin", 15, Digest::Sha512},
    {"ZV9QP", "Pallix", 13, Digest::Sha512},
    {"ZV9QN", "Nurrow", 11, Digest::Sha256},
    {"ZV9QK", "Quenza", 9, Digest::None},
};

struct Settings {
    std::uint16_t port = 0;
    std::optional<std::uint64_t> rate;
    std::uint64_t size_mib = 300;
};

const char* const USAGE =
    "usage: zelvora-demo-mirror [--port N] [--rate BYTES_PER_SEC] [--size-mib N]\n";

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Settings> parse_arguments(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const auto value = number(argv[++i]);
        if (!value) {
            return std::nullopt;
        }
        if (option == "--port" && *value <= 65535) {
            settings.port = static_cast<std::uint16_t>(*value);
        } else if (option == "--rate") {
            settings.rate = *value;
        } else if (option == "--size-mib" && *value >= 1 && *value <= 64 * 1024) {
            settings.size_mib = *value;
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

std::string json_text_or_null(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "null";
}

struct Served {
    const Edition* edition;
    std::string filename;
    FileContent content;
    std::optional<std::string> sha512;
    std::optional<std::string> sha256;
};

std::string catalogue_json(const std::vector<Served>& files, const TestMirror& mirror) {
    std::string json = "[\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Served& f = files[i];
        json += fmt::format(
            "  {{\"application_code\": \"{}\", \"filename\": \"{}\", \"product_grpoup\": "
            "\"Zelvora\", \"description\": \"Zelvora {} {} installer (demo mirror)\", \"date\": "
            "\"2024-05-14\", \"size\": {}, \"version\": \"{}\", \"uri_azure_us1\": \"{}\", "
            "\"uri_azure_us2\": null, \"uri_azure_us3\": null, \"uri_azure_eu1\": null, "
            "\"uri_azure_eu2\": null, \"uri_azure_eu3\": null, \"uri_ge1\": null, \"uri_ge2\": "
            "null, \"uri_ge3\": null, \"hash_sha512\": {}, \"hash_sha256\": {}}}{}\n",
            f.edition->code, f.filename, f.edition->name, VERSION, f.content.size(), VERSION,
            mirror.url("/files/" + f.filename), json_text_or_null(f.sha512),
            json_text_or_null(f.sha256), i + 1 < files.size() ? "," : "");
    }
    return json + "]\n";
}

int run(const Settings& settings) {
    // Every thread the mirror starts inherits this mask, so only sigwait below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<Served> files;
    for (std::size_t i = 0; i < std::size(EDITIONS); ++i) {
        const Edition& e = EDITIONS[i];
        // Sizes that are no multiple of the range count, as real files are.
        const std::uint64_t size = settings.size_mib * MIB * e.fifteenths / 15 + 1234 * (i + 1);
        files.push_back({&e, fmt::format("Zelvora{}-{}-setup.bin", e.name, VERSION),
                         FileContent::generated(size, 0x5A31 + i), std::nullopt, std::nullopt});
    }
    std::vector<std::future<void>> hashing;
    for (auto& f : files) {
        hashing.push_back(std::async(std::launch::async, [&f] {
            if (f.edition->digest == Digest::Sha512) {
                f.sha512 = f.content.sha512_hex();
            } else if (f.edition->digest == Digest::Sha256) {
                f.sha256 = f.content.sha256_hex();
            }
        }));
    }
    for (auto& h : hashing) {
        h.get();
    }

    TestMirror mirror(TestMirror::Options{.port = settings.port});
    for (const auto& f : files) {
        const std::string path = "/files/" + f.filename;
        mirror.add_file(path, f.content);
        const std::uint64_t rate = settings.rate.value_or(f.content.size() / (60 * 5));
        if (rate > 0) {
            mirror.add_fault(path, {.rate_bytes_per_sec = rate});
        }
        std::fprintf(stderr, "%s  %llu bytes  %llu bytes/s per response  %s\n",
                     mirror.url(path).c_str(), static_cast<unsigned long long>(f.content.size()),
                     static_cast<unsigned long long>(rate),
                     f.sha512 ? "sha512" : (f.sha256 ? "sha256" : "no digest"));
    }
    mirror.add_route(CATALOGUE_ROUTE, {.status = 200, .body = catalogue_json(files, mirror)});
    std::fprintf(stderr, "catalogue: %s\n", mirror.url(CATALOGUE_ROUTE).c_str());
    std::printf("ready %u\n", static_cast<unsigned>(mirror.port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "stopping on signal %d\n", received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse_arguments(argc, argv);
    if (!settings) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        return run(*settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelvora-demo-mirror: %s\n", e.what());
        return 1;
    }
}
