#include "platform/ascii.hpp"

#include <fmt/format.h>

namespace zelvora::platform::ascii {

namespace {

// What an escaper writes for a byte that has no escape of its own.
enum class OtherBytes { AsTheyAre, HexUnlessPrintable, UnicodeBelowSpace };

// "\n" and "\t" are escaped by every reader's rules.
struct EscapeRules {
    bool quote_and_backslash;
    bool carriage_return;
    bool nul;
    OtherBytes others;
};

std::string escape(std::string_view text, const EscapeRules& rules) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (rules.quote_and_backslash && (c == '"' || c == '\\')) {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r' && rules.carriage_return) {
            out += "\\r";
        } else if (c == '\0' && rules.nul) {
            out += "\\0";
        } else if (rules.others == OtherBytes::HexUnlessPrintable && (c < 0x20 || c >= 0x7f)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (rules.others == OtherBytes::UnicodeBelowSpace && c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = to_lower(c);
    }
    return out;
}

std::string escape_for_display(std::string_view text) {
    return escape(text, {.quote_and_backslash = false,
                         .carriage_return = true,
                         .nul = true,
                         .others = OtherBytes::HexUnlessPrintable});
}

std::string escape_in_quotes(std::string_view text) {
    return escape(text, {.quote_and_backslash = true,
                         .carriage_return = false,
                         .nul = false,
                         .others = OtherBytes::AsTheyAre});
}

std::string escape_json(std::string_view text) {
    return escape(text, {.quote_and_backslash = true,
                         .carriage_return = true,
                         .nul = false,
                         .others = OtherBytes::UnicodeBelowSpace});
}

}  // namespace zelvora::platform::ascii
