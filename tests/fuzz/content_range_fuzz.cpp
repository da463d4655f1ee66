// libFuzzer target for the Content-Range readers, which read a mirror's answer (any bytes).
//
// Whatever the input: a range that is read is well formed (first <= last, last < total), a value
// written from it reads back the same, and the total a probe reads from a well-formed value is
// that value's total. Also a round trip from numbers taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/content_range.hpp"

namespace {

namespace http = zelvora::platform::http;

[[noreturn]] void fail(const char* what, std::string_view value) {
    std::fprintf(stderr, "%s\nvalue: %.*s\n", what, static_cast<int>(value.size()), value.data());
    std::abort();
}

std::string written(const http::ContentRange& r) {
    std::string text = "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/";
    text += r.total ? std::to_string(*r.total) : std::string("*");
    return text;
}

bool same(const http::ContentRange& a, const http::ContentRange& b) {
    return a.first == b.first && a.last == b.last && a.total == b.total;
}

void check_value(std::string_view value) {
    const uint64_t probe_total = http::content_range_total(value);
    const std::optional<http::ContentRange> range = http::parse_content_range(value);
    if (!range) {
        return;
    }
    if (range->first > range->last) {
        fail("a range whose first byte lies after its last", value);
    }
    if (range->total && range->last >= *range->total) {
        fail("a range that ends at or beyond its total", value);
    }
    const std::string again = written(*range);
    const auto reread = http::parse_content_range(again);
    if (!reread || !same(*reread, *range)) {
        fail("a written range does not read back the same", value);
    }
    if (range->total && probe_total != *range->total) {
        fail("the probe's total differs from the range's total", value);
    }
}

void check_round_trip(const uint8_t* data, size_t size) {
    if (size < 3 * sizeof(uint64_t)) {
        return;
    }
    uint64_t n[3];
    std::memcpy(n, data, sizeof n);
    const uint64_t first = n[0] < n[1] ? n[0] : n[1];
    const uint64_t last = n[0] < n[1] ? n[1] : n[0];
    const http::ContentRange range{first, last,
                                   n[2] > last ? std::optional<uint64_t>(n[2]) : std::nullopt};
    const std::string value = written(range);
    const auto read = http::parse_content_range(value);
    if (!read || !same(*read, range)) {
        fail("a well-formed range is not read back", value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_value(std::string_view(reinterpret_cast<const char*>(data), size));
    check_round_trip(data, size);
    return 0;
}
