#pragma once
// ASCII helpers for protocol, configuration and trace texts: letter case and escaping.
//
// Supports:
//  - folding the 26 ASCII capitals to small letters, and comparing texts with that folding
//    (header names, level words, product codes);
//  - escaping a text for three readers: a terminal or log line, a double-quoted trace field, a
//    JSON string. Each keeps its own output; see the functions.
// Does not:
//  - fold anything beyond ASCII: every other byte, UTF-8 sequences included, passes unchanged;
//  - decode or check UTF-8.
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
