// libFuzzer target for the reader of the ".download_info" text, which comes from the output
// folder and so may hold anything: another program's file, a hand-edited one, or the partial
// output of a join.
//
// Each input is used twice: as a file's text, where whatever the reader accepts must be exactly
// a text the writer would write; and as the choices of a filename (pieces of the text's own
// syntax included) and a total, whose written text must read back as the same two values.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/files.hpp"

namespace {

using zelvora::downloader::download_info_text;
using zelvora::downloader::parse_download_info;

[[noreturn]] void fail(std::string_view what, std::string_view text, std::string_view detail) {
    std::fprintf(stderr, "%s\ntext: %.*s\n%.*s\n", std::string(what).c_str(),
                 static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_reading(std::string_view text) {
    const auto info = parse_download_info(text);
    if (info && download_info_text(info->filename, info->total) != text) {
        fail("accepted a text the writer never writes", text,
             "filename: " + info->filename + "\ntotal: " + std::to_string(info->total));
    }
}

std::string filename_from(FuzzedDataProvider& in) {
    static constexpr std::array<std::string_view, 9> PIECES = {
        "\n",
        "status=InProgress",
        "total_bytes=",
        "file=",
        "\r",
        std::string_view("\0", 1),
        "/",
        "\\",
        "..",
    };
    std::string filename;
    const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                filename += PIECES[in.ConsumeIntegralInRange<std::size_t>(0, PIECES.size() - 1)];
                break;
            case 1:
                filename += std::to_string(in.ConsumeIntegral<uint64_t>());
                break;
            default:
                filename += in.ConsumeRandomLengthString(8);
        }
    }
    return filename;
}

void check_round_trip(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string filename = filename_from(in);
    const uint64_t total = in.ConsumeIntegral<uint64_t>();
    const std::string text = download_info_text(filename, total);
    const auto info = parse_download_info(text);
    if (!info) {
        fail("a written text was refused", text, "");
    }
    if (info->filename != filename || info->total != total) {
        fail("a written text came back different", text,
             "filename: " + info->filename + "\ntotal: " + std::to_string(info->total));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_reading(std::string_view(reinterpret_cast<const char*>(data), size));
    check_round_trip(data, size);
    return 0;
}
