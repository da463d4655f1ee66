#pragma once
// UTF-8 decoding and encoding for texts that come from outside (file names, catalogue texts).
// Supports: well-formed UTF-8 as Unicode defines it (no overlong forms, no surrogates, nothing
// above U+10FFFF). Does not: repair, normalise or guess other encodings; what to show for a
// malformed byte is the caller's choice (`decode_utf8` reports it and moves one byte on).
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvora::platform {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

struct Utf8Char {
    char32_t codepoint = 0;  // REPLACEMENT_CHARACTER when not valid
    std::size_t length = 0;  // bytes taken: the sequence, or one byte when not valid
    bool valid = false;
};

// The character at the start of a non-empty `s`. Inline: the widget helpers decode every text of
// every frame.
inline Utf8Char decode_utf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    constexpr Utf8Char invalid{REPLACEMENT_CHARACTER, 1, false};
    std::size_t length = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07;
    } else {
        return invalid;
    }
    if (length > s.size()) {
        return invalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) {
            return invalid;
        }
        c = (c << 6) | (b & 0x3F);
    }
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return invalid;
    }
    return {c, length, true};
}

// Appends `c` (a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace zelvora::platform
