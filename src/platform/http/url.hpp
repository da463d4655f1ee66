#pragma once
// URLs as the HTTP client reads and shows them.
//
// Supports:
//  - normalising an absolute http(s) URL through libcurl's parser (lower-case scheme and host,
//    default port dropped, empty path "/", dot segments resolved), and the origin that keys the
//    idle connections;
//  - the one form of a URL in texts that people or logs see: normalised, with the user name and
//    password, the values of the query and the fragment left out (also of a URL that does not
//    parse).
// Does not:
//  - resolve relative references or check that the host exists;
//  - decode percent-escapes: they stay as they were sent.
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::http {

// The URL as every text that people or logs see shows it: in normalised form (see
// `normalize_url`), without user name and password, and with "…" for every value of its query
// and for its fragment ("?sig=…&se=…#…"; an item without "=" is all value: "?…"). A text that
// does not parse as a URL keeps its form, with whatever stands before the last "@" of its
// authority left out and its query and fragment shown the same way.
std::string url_for_display(std::string_view url);

// The URL in normalised form (lower-case scheme and host, default port dropped, empty path "/",
// dot segments resolved), or none when it does not parse as an absolute URL.
std::optional<std::string> normalize_url(std::string_view url);

namespace detail {

struct ParsedUrl {
    std::string url;  // normalised
    std::string scheme;
    std::string host;
    std::string origin;  // scheme://host:port, the key of the idle connections
};

std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace detail

}  // namespace zelvora::platform::http
