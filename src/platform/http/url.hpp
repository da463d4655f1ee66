#pragma once
// URLs as the HTTP client reads and shows them.
//
// Supports:
//  - normalising an absolute http(s) URL through libcurl's parser (lower-case scheme and host,
//    default port dropped, empty path "/", dot segments resolved), and the origin that keys the
//    idle connections;
//  - leaving the user name and password out of a URL for texts that people or logs see, on the
//    text itself, so that a URL that does not parse is cleaned as well.
// Does not:
//  - resolve relative references or check that the host exists;
//  - decode percent-escapes: they stay as they were sent.
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::http {

// The URL with its user name and password left out, for texts that people or logs see. A text
// that is not a URL comes back as it is.
std::string url_without_userinfo(std::string_view url);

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
