#pragma once
// The Content-Range header of a response, read two ways.
//
// Supports:
//  - the size a probe takes from it: the text after the last "/" (the whole value when there is
//    none), blanks and tabs trimmed, read as an unsigned decimal number with an optional "+";
//  - the complete form "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" of a partial answer,
//    "bytes" in any letter case, blanks or tabs after it and around the whole value.
// Does not:
//  - read the "bytes */TOTAL" form of a 416 answer as a range (its total is still read the first
//    way), nor units other than bytes, nor several ranges.
//
// Pure functions: no allocation, no state, any input.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvora::platform::http {

// The total a probe reads from a Content-Range value; 0 when the value is not visible ASCII (see
// ascii::is_visible) or its text after the last "/" is no such number ("*", empty, beyond 64
// bits).
uint64_t content_range_total(std::string_view value);

// One byte range of a partial answer: bytes `first` to `last` (inclusive) of a file of `total`
// bytes, or of a file whose size the server does not say ("*").
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<uint64_t> total;
};

// The range of a well-formed value, or none. Well formed means `first` <= `last` and, with a
// total, `last` < `total`.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace zelvora::platform::http
