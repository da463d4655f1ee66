/*
 * Reads a Content-Range value in two ways, keeping no state. `content_range_total` looks only at
 * the text after the last slash and falls back to 0 on anything unreadable. `parse_content_range`
 * checks the whole "bytes FIRST-LAST/TOTAL" shape and returns nothing unless its numbers are in
 * order.
 */
#include "platform/http/content_range.hpp"

#include "platform/ascii.hpp"

namespace zelvora::platform::http {

uint64_t content_range_total(std::string_view value) {
    if (!ascii::is_visible(value)) {
        return 0;
    }
    // Without a slash the whole value is read, so a bare "500" gives 500, while "bytes 0-9/500"
    // leaves "500".
    if (const size_t slash = value.rfind('/'); slash != std::string_view::npos) {
        value.remove_prefix(slash + 1);
    }
    // Visible ASCII leaves blank and tab as the only white space.
    value = ascii::trim_blanks(value);
    if (value.starts_with('+')) {
        value.remove_prefix(1);
    }
    return ascii::parse_decimal(value).value_or(0);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view UNIT = "bytes";
    value = ascii::trim_blanks(value);
    // The unit must be followed by a blank or tab: plain "bytes" fails on the size check, and
    // "bytesX 0-1/2" fails on the character test.
    if (value.size() <= UNIT.size() || !ascii::iequals(value.substr(0, UNIT.size()), UNIT) ||
        (value[UNIT.size()] != ' ' && value[UNIT.size()] != '\t')) {
        return std::nullopt;
    }
    value = ascii::trim_blanks(value.substr(UNIT.size()));
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = ascii::parse_decimal(value.substr(0, dash));
    const auto last = ascii::parse_decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    const std::string_view total_text = value.substr(slash + 1);
    if (total_text == "*") {
        return ContentRange{*first, *last, std::nullopt};
    }
    const auto total = ascii::parse_decimal(total_text);
    // The total must exceed `last`: "bytes 0-9/10" is kept, "bytes 0-10/10" is refused.
    if (!total || *last >= *total) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, *total};
}

}  // namespace zelvora::platform::http
