// libFuzzer target for the UTF-8 decoder, which reads the catalogue's texts and the file names
// that the window shows.
//
// Each input is used twice: as bytes walked character by character, where every character taken
// as valid must be a scalar value whose shortest encoding is exactly the bytes taken, and every
// other step must take one byte; and as a list of scalar values whose encoding must decode back
// to the same values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace {

using zelvora::platform::append_utf8;
using zelvora::platform::decode_utf8;
using zelvora::platform::REPLACEMENT_CHARACTER;

[[noreturn]] void fail(std::string_view what, std::string_view bytes) {
    std::fprintf(stderr, "%s\nbytes:", std::string(what).c_str());
    for (const char b : bytes.substr(0, 16)) {
        std::fprintf(stderr, " %02x", static_cast<unsigned>(static_cast<unsigned char>(b)));
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

bool is_scalar_value(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void check_decoding(std::string_view text) {
    while (!text.empty()) {
        const auto c = decode_utf8(text);
        if (c.valid) {
            std::string encoded;
            if (is_scalar_value(c.codepoint)) {
                append_utf8(encoded, c.codepoint);
            }
            if (encoded != text.substr(0, c.length)) {
                fail("took bytes that are not the shortest encoding of a scalar value", text);
            }
        } else if (c.length != 1 || c.codepoint != REPLACEMENT_CHARACTER) {
            fail("a malformed byte was not replaced one byte at a time", text);
        }
        text.remove_prefix(c.length);
    }
}

char32_t scalar_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<char32_t>(0, 0x7FF);
        case 1:
            return in.ConsumeIntegralInRange<char32_t>(0x800, 0xD7FF);
        case 2:
            return in.ConsumeIntegralInRange<char32_t>(0xE000, 0xFFFF);
        default:
            return in.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF);
    }
}

void check_round_trip(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<char32_t> written;
    std::string text;
    while (in.remaining_bytes() > 0 && written.size() < 64) {
        written.push_back(scalar_value(in));
        append_utf8(text, written.back());
    }
    std::string_view rest = text;
    for (const char32_t expected : written) {
        if (rest.empty()) {
            fail("the decoder took more bytes than were written", text);
        }
        const auto c = decode_utf8(rest);
        if (!c.valid || c.codepoint != expected) {
            fail("an encoded scalar value came back different", rest);
        }
        rest.remove_prefix(c.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_decoding(std::string_view(reinterpret_cast<const char*>(data), size));
    check_round_trip(data, size);
    return 0;
}
