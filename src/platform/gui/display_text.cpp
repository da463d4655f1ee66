#include "platform/gui/display_text.hpp"

#include <mutex>

#include "platform/gui/detail/glyph_registry.hpp"
#include "platform/utf8.hpp"

namespace zelvora::gui {

using detail::glyph_registry;
using detail::PUA_FIRST;
using detail::PUA_LAST;
using detail::REPLACEMENT;

void add_glyph_text(std::string_view utf8) {
    auto& reg = glyph_registry();
    std::lock_guard lock(reg.mutex);
    for (std::size_t i = 0; i < utf8.size();) {
        const platform::Utf8Char c = platform::decode_utf8(utf8.substr(i));
        reg.add(c.codepoint);
        i += c.length;
    }
}

std::string display_text(std::string_view utf8) {
    auto& reg = glyph_registry();
    std::string out;
    out.reserve(utf8.size());
    std::lock_guard lock(reg.mutex);
    for (std::size_t i = 0; i < utf8.size();) {
        const platform::Utf8Char decoded = platform::decode_utf8(utf8.substr(i));
        const char32_t c = decoded.codepoint;
        reg.add(c);
        char32_t shown = c;
        if (c > 0xFFFF) {
            shown = reg.assign_stand_in(c);
            if (shown == 0) {
                shown = REPLACEMENT;
            }
        } else if (c >= PUA_FIRST && c <= PUA_LAST) {
            // The pictures live here: a text's own private-use character must not show one.
            shown = REPLACEMENT;
        } else if (auto it = reg.stand_in.find(c); it != reg.stand_in.end()) {
            shown = it->second;
        }
        // U+FFFD is always re-encoded, because malformed bytes decode to it and must not be copied
        // raw.
        if (shown == c && c != REPLACEMENT) {
            out.append(utf8.substr(i, decoded.length));
        } else {
            platform::append_utf8(out, shown);
        }
        i += decoded.length;
    }
    return out;
}

}  // namespace zelvora::gui
