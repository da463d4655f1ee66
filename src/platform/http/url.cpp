/*
 * Parses and rewrites URLs with libcurl's URL API. `parse_url` yields the normalised text, the
 * lowercased scheme and host, and an origin key with the port always spelled out.
 * `url_for_display` normalises a URL, then strips its user-info and hides its query and fragment
 * values by plain text edits. `UrlHandle` owns one CURLU and copies parts out, freeing curl's
 * strings.
 */
#include "platform/http/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "platform/ascii.hpp"

namespace zelvora::platform::http {

namespace {

struct UrlHandle {
    // `curl_url` can return null, which `parse_url` checks before use.
    CURLU* u = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(u); }

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        // A part the URL does not have comes back as an error code, hence none.
        if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string s(out);
        curl_free(out);
        return s;
    }
};

}  // namespace

std::optional<detail::ParsedUrl> detail::parse_url(std::string_view text) {
    UrlHandle h;
    if (h.u == nullptr) {
        return std::nullopt;
    }
    std::string s(text);
    // Schemes curl does not support still parse, and characters such as spaces are percent-encoded
    // instead of failing the parse.
    if (curl_url_set(h.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    ParsedUrl p;
    p.scheme = ascii::to_lower(h.get(CURLUPART_SCHEME).value_or(""));
    if (auto host = h.get(CURLUPART_HOST)) {
        p.host = ascii::to_lower(*host);
        // The lowercased host is written back so the URL text below carries it too.
        if (p.host != *host && curl_url_set(h.u, CURLUPART_HOST, p.host.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
    }
    auto url = h.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!url) {
        return std::nullopt;
    }
    p.url = std::move(*url);
    auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    p.origin = fmt::format("{}://{}:{}", p.scheme, p.host, port);
    return p;
}

namespace {

// Done on the text rather than through a parser, so that a URL that does not parse is cleaned as
// well: the user-info is whatever ends with the last "@" of the authority.
std::string url_without_userinfo(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    const size_t authority = scheme_end + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}

// A signed URL's secret sits in its query, or in its fragment: only the names of the query's
// items stay. An item without "=" is taken for a value (a bare token).
std::string url_without_query_values(std::string_view url) {
    constexpr std::string_view HIDDEN = "…";
    const size_t query = url.find_first_of("?#");
    if (query == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, query));
    const size_t fragment = std::min(url.find('#', query), url.size());
    // A URL with only a fragment skips the query part: "x#frag" becomes "x#…".
    if (url[query] == '?') {
        out += '?';
        const std::string_view items = url.substr(query + 1, fragment - query - 1);
        for (size_t at = 0;;) {
            const size_t amp = std::min(items.find('&', at), items.size());
            const std::string_view item = items.substr(at, amp - at);
            // "a=1&b" becomes "a=…&…"; empty items, as between "&&", stay empty.
            if (const size_t eq = item.find('='); eq != std::string_view::npos) {
                out += item.substr(0, eq + 1);
                out += HIDDEN;
            } else if (!item.empty()) {
                out += HIDDEN;
            }
            if (amp == items.size()) {
                break;
            }
            out += '&';
            at = amp + 1;
        }
    }
    if (fragment < url.size()) {
        out += '#';
        // An empty fragment, a bare "#", is kept as it is.
        if (fragment + 1 < url.size()) {
            out += HIDDEN;
        }
    }
    return out;
}

}  // namespace

std::string url_for_display(std::string_view url) {
    // Normalising first lets the text edits work on curl's canonical form; a URL that does not
    // parse is cleaned as given.
    return url_without_query_values(
        url_without_userinfo(normalize_url(url).value_or(std::string(url))));
}

std::optional<std::string> normalize_url(std::string_view url) {
    auto p = detail::parse_url(url);
    if (!p) {
        return std::nullopt;
    }
    return std::move(p->url);
}

}  // namespace zelvora::platform::http
