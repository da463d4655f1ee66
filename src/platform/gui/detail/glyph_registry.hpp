#pragma once
// The characters that the window has shown or will show, gathered from every thread, and the
// private-use stand-ins of those drawn as pictures; the builder's glyph ranges made from them.
//
// Supports:
//  - the whole Unicode range: ImWchar is 16 bits wide here, so characters above U+FFFF get a
//    stand-in in U+E000..U+F8FF.
// Does not:
//  - forget characters, or give stand-ins beyond the 6400 of that area (the rest show as
//    U+FFFD).
#include <imgui.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/utf8.hpp"

namespace zelvora::gui::detail {

// ImWchar is 16 bits wide here: characters above U+FFFF, and symbols that only a colour font
// has, are drawn as pictures placed at private-use codepoints.
inline constexpr char32_t PUA_FIRST = 0xE000;
inline constexpr char32_t PUA_LAST = 0xF8FF;
inline constexpr char32_t REPLACEMENT = platform::REPLACEMENT_CHARACTER;

struct GlyphRegistry {
    std::mutex mutex;
    std::vector<bool> bmp = std::vector<bool>(0x10000, false);
    std::vector<char32_t> astral;  // above U+FFFF, in the order they were first seen
    std::unordered_map<char32_t, char32_t> stand_in;
    char32_t next_stand_in = PUA_FIRST;
    std::uint64_t generation = 1;

    // Starts with the blocks that file and folder names mostly use.
    GlyphRegistry();

    // Caller holds the mutex.
    void add(char32_t c);
    // Caller holds the mutex. Zero when the private-use area is used up.
    char32_t assign_stand_in(char32_t c);
};

GlyphRegistry& glyph_registry();

// The builder's glyph ranges (pairs of first and last, ended by zero) of the characters.
std::vector<ImWchar> to_ranges(std::vector<char32_t> cps);

}  // namespace zelvora::gui::detail
