/*
 * Carries one request through curl's callbacks. `header_callback` feeds `on_header_line`, which
 * rebuilds the head for each status line and marks `head_ready` at the final one. `write_callback`
 * feeds `on_body`, which fills `buffer` until `PIECE_LIMIT` and then pauses. The waiting thread
 * calls `perform` to advance curl and record the completion code, and `poll` to sleep until the
 * deadline or a wake. `release_slot`, also run by the destructor, detaches the easy handle and
 * returns the slot to the pool only when the answer ended cleanly.
 */
#include "platform/http/detail/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <expected>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/http/url.hpp"

namespace zelvora::platform::http::detail {

namespace {

// A piece holds at most this much plus one read of curl; beyond it the transfer is paused until
// the caller has taken the piece, so a fast sender cannot make the buffer grow without bound.
constexpr size_t PIECE_LIMIT = 256 * 1024;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The one body length that a head's Content-Length headers announce, or what is wrong with them.
// Copies of one value, on several lines or as a list in one, are that value (RFC 9110 8.6); a
// value beyond libcurl's signed 64-bit count is one it would not frame with either.
std::expected<std::optional<uint64_t>, std::string> announced_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::optional<uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!ascii::iequals(name, "content-length")) {
            continue;
        }
        std::string_view rest = value;
        for (;;) {
            // Each comma-separated item is checked: "5, 5" gives 5, "5, 6" is a conflict. A header
            // without a comma is read whole.
            const size_t comma = std::min(rest.find(','), rest.size());
            const auto n = ascii::parse_decimal(ascii::trim_blanks(rest.substr(0, comma)));
            // The bound is 2^63-1, so 9223372036854775808 is refused as malformed.
            if (!n || *n > uint64_t(INT64_MAX)) {
                return std::unexpected("malformed Content-Length");
            }
            // The length is carried across headers, so "Content-Length: 5" on one line and
            // "Content-Length: 6" on another also conflict.
            if (length && *length != *n) {
                return std::unexpected(
                    fmt::format("conflicting Content-Length values {} and {}", *length, *n));
            }
            length = n;
            if (comma == rest.size()) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return length;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return ascii::iequals(h.first, name); });
}

}  // namespace

void MultiWaker::wake() {
    std::lock_guard lock(mutex_);
    // The mutex orders this against `detach`: once `detach` has run, a wake from another thread
    // does nothing instead of touching a multi handle that may be gone or serving another request.
    if (multi_ != nullptr) {
        curl_multi_wakeup(multi_);
    }
}

void MultiWaker::detach() {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

void Transfer::release_slot() {
    if (!slot) {
        return;
    }
    // Only a transfer that finished with CURLE_OK, had no failure, reported its body's end, and
    // may keep its connection is a candidate for the pool.
    bool reusable = connection_reusable && done && result == CURLE_OK && !failure && body_ended;
    if (reusable) {
        // Known only while the handle is in its multi handle, whose cache keeps the connection.
        curl_socket_t socket = CURL_SOCKET_BAD;
        // The active socket can only be asked for while the easy handle is still in its multi
        // handle; without a socket the slot is dropped.
        reusable = attached &&
                   curl_easy_getinfo(slot->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
                   socket != CURL_SOCKET_BAD;
        slot->socket = socket;
    }
    if (attached) {
        curl_multi_remove_handle(slot->multi, slot->easy);
        attached = false;
    }
    // Detaching before the slot leaves makes later wakes harmless.
    if (waker) {
        waker->detach();
    }
    // Reset comes before the list is freed, so the easy handle no longer points at `header_list`
    // when it goes; reset also clears all options for the next request.
    curl_easy_reset(slot->easy);
    curl_slist_free_all(header_list);
    header_list = nullptr;
    if (reusable) {
        pool->release(std::move(slot));
    }
    // After a hand-off to the pool `slot` is already empty. Otherwise this destroys the slot and
    // closes its connection.
    slot.reset();
}

void Transfer::perform() {
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int left = 0;
    // Every queued message is drained; a DONE message fixes `done` and the transfer's result code.
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
            done = true;
            result = m->data.result;
        }
    }
}

void Transfer::poll(Clock::time_point deadline) {
    auto now = Clock::now();
    long long ms = 0;
    if (deadline > now) {
        // Rounding up keeps a deadline 0.4 ms away from becoming a 0 ms poll that would spin; a
        // passed deadline gives 0 and returns at once.
        ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    }
    // The wait is clamped to INT_MAX milliseconds for the int parameter.
    curl_multi_poll(slot->multi, nullptr, 0, int(std::min<long long>(ms, INT_MAX)), nullptr);
}

std::string Transfer::current_url() const {
    char* u = nullptr;
    // An empty or unparsable effective URL falls back to the URL the request was made for.
    if (curl_easy_getinfo(slot->easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) {
        if (auto n = normalize_url(u)) {
            return *n;
        }
    }
    return request_url;
}

std::string Transfer::detail() const {
    // curl's error buffer is more specific when filled; otherwise the generic text for the result
    // code is used.
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
}

Error Transfer::head_failure() const {
    // A framing error ends the transfer through the header callback, so it takes precedence over
    // the CURLcode that follows.
    if (framing_error) {
        return *framing_error;
    }
    switch (result) {
        // Too many redirects is reported against the last URL that redirected.
        case CURLE_TOO_MANY_REDIRECTS:
            return Error::redirect(redirect_from.value_or(current_url()), detail());
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            // An unusable scheme or URL counts as a redirect error only while a redirect was being
            // followed; otherwise it is a plain request error.
            if (redirect_from) {
                return Error::redirect(*redirect_from, detail());
            }
            break;
        default:
            break;
    }
    return Error::request(current_url(), detail());
}

bool Transfer::on_header_line(std::string_view line) {
    // Once the final head is taken, later header lines are trailers and are accepted without
    // changing the head.
    if (head_ready) {
        return true;  // trailers of a chunked body
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    // Each status line starts a new head, so redirect and interim heads never mix their headers
    // into the final one.
    if (line.starts_with("HTTP/")) {
        head_complete = false;
        status = 0;
        reason.clear();
        headers.clear();
        location_seen = false;
        length_name_malformed = false;
        content_length.reset();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            auto code_end = std::min(rest.find(' '), rest.size());
            // For "HTTP/1.1 404 Not Found" this gives 404 and reason "Not Found". "HTTP/2 200" has
            // no reason. A code that does not parse leaves status 0.
            std::from_chars(rest.data(), rest.data() + code_end, status);
            if (code_end < rest.size()) {
                reason = std::string(rest.substr(code_end + 1));
            }
        }
        return true;
    }
    if (line.empty()) {
        // With status 0 the head is not marked complete, and the framing checks below still run.
        head_complete = status >= 200;
        if (status >= 100 && status < 200) {
            return true;  // an interim response; the real one follows
        }
        // With Transfer-Encoding, Content-Length is not checked and `content_length` stays empty.
        if (!has_header(headers, "transfer-encoding")) {
            auto length = announced_length(headers);
            // A value that parses, on a header whose name had blanks before the colon, is still
            // refused with the generic message.
            if (!length || length_name_malformed) {
                framing_error = Error::framing(
                    current_url(), length ? "malformed Content-Length" : std::move(length.error()));
                return false;
            }
            content_length = *length;
        }
        // A redirect without a Location header is taken as the final head.
        if (status >= 300 && status < 400 && location_seen) {
            // curl follows this one; a failure to do so is reported against this URL.
            redirect_from = current_url();
            return true;
        }
        head_ready = true;
        return true;
    }
    // A line starting with a blank or tab continues the previous header, joined by one space.
    // Before any header it falls through and is read as a line of its own.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        auto& v = headers.back().second;
        v += ' ';
        v += trim_blanks(line);
        return true;
    }
    auto colon = line.find(':');
    // Lines without a colon are skipped but still accepted.
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view raw_name = line.substr(0, colon);
    std::string name(trim_blanks(raw_name));
    // "Content-Length : 5" trims to a shorter name and is flagged; a flag once set stays for the
    // rest of this head.
    length_name_malformed = length_name_malformed || (name.size() != raw_name.size() &&
                                                      ascii::iequals(name, "content-length"));
    std::string value(trim_blanks(line.substr(colon + 1)));
    if (ascii::iequals(name, "location") && !value.empty()) {
        location_seen = true;
    }
    headers.emplace_back(std::move(name), std::move(value));
    return true;
}

size_t Transfer::on_body(const char* data, size_t len) {
    // The check comes before appending, so a piece can exceed the limit by at most one read. When
    // paused, curl delivers the same data again once the transfer is unpaused.
    if (buffer.size() >= PIECE_LIMIT) {
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    head_ready = true;  // curl passes only the final response's body on
    buffer.insert(buffer.end(), reinterpret_cast<const uint8_t*>(data),
                  reinterpret_cast<const uint8_t*>(data) + len);
    return len;
}

int Transfer::prereq_callback(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // Each call restarts the head window, one per request sent, so with a 30 s `read_timeout`
    // every redirect hop gets its own 30 s.
    t->head_deadline = Clock::now() + t->read_timeout;
    return CURL_PREREQFUNC_OK;
}
size_t Transfer::header_callback(char* data, size_t size, size_t n, void* user) {
    // Any other count than the one given makes curl end the transfer.
    return static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * n)) ? size * n
                                                                                          : 0;
}
size_t Transfer::write_callback(char* data, size_t size, size_t n, void* user) {
    // Returns the pause code or the full length, which curl takes as all bytes consumed.
    return static_cast<Transfer*>(user)->on_body(data, size * n);
}

}  // namespace zelvora::platform::http::detail
