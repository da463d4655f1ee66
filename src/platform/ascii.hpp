#pragma once
// ASCII helpers for protocol, configuration and trace texts: letter case, header value checks,
// decimal numbers and escaping.
//
// Supports:
//  - folding the 26 ASCII capitals to small letters, and comparing texts with that folding
//    (header names, level words, product codes);
//  - telling whether a header value holds only visible ASCII, trimming blanks and tabs, and
//    reading an unsigned decimal number of 64 bits (digits only: no sign, no blanks);
//  - escaping a text for three readers: a terminal or log line, a double-quoted trace field, a
//    JSON string. Each keeps its own output; see the functions.
// Does not:
//  - fold anything beyond ASCII: every other byte, UTF-8 sequences included, passes unchanged;
//  - decode or check UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::ascii {

constexpr char to_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII capitals in small letters.
std::string to_lower(std::string_view text);

// Equal but for the letter case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Only bytes 32 to 126 and tab: what a header value must hold to be read as text.
constexpr bool is_visible(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) {
            return false;
        }
    }
    return true;
}

// The text without the blanks and tabs at either end.
constexpr std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// One or more digits "0" to "9" and nothing else, as a number that fits in 64 bits; none
// otherwise (an empty text, a sign, a blank, a value above 18446744073709551615).
constexpr std::optional<uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// For a terminal or a log line: "\n", "\r", "\t" and "\0" as such, other bytes outside
// printable ASCII as "\xNN"; quotes and backslashes stay as they are.
std::string escape_for_display(std::string_view text);
// For a field between double quotes that a script reads back: `"`, `\`, "\n" and "\t"
// escaped, every other byte as it is.
std::string escape_in_quotes(std::string_view text);
// For the inside of a JSON string: `"`, `\`, "\n", "\r" and "\t" escaped, other bytes below
// a space as "\u00NN", every other byte as it is.
std::string escape_json(std::string_view text);

}  // namespace zelvora::platform::ascii
