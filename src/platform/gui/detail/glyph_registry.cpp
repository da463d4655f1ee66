#include "platform/gui/detail/glyph_registry.hpp"

#include <algorithm>
#include <utility>

namespace zelvora::gui::detail {

GlyphRegistry::GlyphRegistry() {
    // Basic Latin, Latin-1, Latin Extended-A and -B, Greek, Cyrillic: enough for the
    // file and folder names that the window shows.
    const std::pair<char32_t, char32_t> blocks[] = {
        {0x20, 0x7E}, {0xA0, 0x24F}, {0x370, 0x3FF}, {0x400, 0x4FF}, {REPLACEMENT, REPLACEMENT}};
    for (auto [first, last] : blocks) {
        for (char32_t c = first; c <= last; ++c) {
            // These seed characters leave the generation at its starting value.
            bmp[c] = true;
        }
    }
}

void GlyphRegistry::add(char32_t c) {
    if (c < 0x20 || (c >= PUA_FIRST && c <= PUA_LAST)) {
        return;
    }
    if (c <= 0xFFFF) {
        if (!bmp[c]) {
            bmp[c] = true;
            ++generation;
        }
    } else if (std::find(astral.begin(), astral.end(), c) == astral.end()) {
        astral.push_back(c);
        ++generation;
    }
}

char32_t GlyphRegistry::assign_stand_in(char32_t c) {
    if (auto it = stand_in.find(c); it != stand_in.end()) {
        return it->second;
    }
    if (next_stand_in > PUA_LAST) {
        // Once U+F8FF has been handed out, every new character gets zero, and callers show U+FFFD
        // instead.
        return 0;
    }
    stand_in.emplace(c, next_stand_in);
    return next_stand_in++;
}

GlyphRegistry& glyph_registry() {
    static GlyphRegistry r;
    return r;
}

std::vector<ImWchar> to_ranges(std::vector<char32_t> cps) {
    std::sort(cps.begin(), cps.end());
    std::vector<ImWchar> ranges;
    for (std::size_t i = 0; i < cps.size();) {
        std::size_t j = i;
        // Extends the run while codepoints stay consecutive; {65,66,67,70} gives 65,67,70,70 and
        // then the closing zero.
        while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) {
            ++j;
        }
        ranges.push_back(static_cast<ImWchar>(cps[i]));
        ranges.push_back(static_cast<ImWchar>(cps[j]));
        i = j + 1;
    }
    ranges.push_back(0);
    return ranges;
}

}  // namespace zelvora::gui::detail
