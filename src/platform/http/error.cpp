/*
 * Builds `Error` values through named factories, each filling only the fields its kind uses, and
 * turns them into display text in `text`. Every URL passes through `url_for_display` in the one
 * constructor, so a stored URL has its user-info removed and its query and fragment values hidden.
 */
#include "platform/http/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/http/reason_phrase.hpp"
#include "platform/http/url.hpp"

namespace zelvora::platform::http {

Error::Error(ErrorKind kind, std::optional<std::string> url, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {
    if (url) {
        url_ = url_for_display(*url);
    }
}

Error Error::builder(std::optional<std::string> url) {
    return Error(ErrorKind::Builder, std::move(url), {});
}
Error Error::request(std::string url, std::string detail) {
    return Error(ErrorKind::Request, std::move(url), std::move(detail));
}
Error Error::redirect(std::string url, std::string detail) {
    return Error(ErrorKind::Redirect, std::move(url), std::move(detail));
}
Error Error::status(long code, std::string_view server_reason, std::string url) {
    Error e(ErrorKind::Status, std::move(url), {});
    e.status_ = code;
    // The phrase is chosen once, when the error is made, from the code and the server's own
    // reason.
    e.reason_ = displayed_reason_phrase(code, server_reason);
    return e;
}
Error Error::framing(std::string url, std::string problem) {
    Error e(ErrorKind::Framing, std::move(url), {});
    e.problem_ = std::move(problem);
    return e;
}
Error Error::body(std::string detail) {
    return Error(ErrorKind::Body, std::nullopt, std::move(detail));
}
Error Error::body_too_large(uint64_t limit_bytes) {
    // The detail states the limit in bytes; `body_limit_` is what makes `text` print it in the
    // fuller form.
    Error e(ErrorKind::Body, std::nullopt, fmt::format("body above {} bytes", limit_bytes));
    e.body_limit_ = limit_bytes;
    return e;
}
Error Error::cancelled() {
    return Error(ErrorKind::Cancelled, std::nullopt, {});
}

std::string Error::text() const {
    // Kinds made without a URL are formatted with an empty string here.
    const std::string url = url_.value_or("");
    switch (kind_) {
        case ErrorKind::Builder:
            return url_ ? fmt::format("builder error for url ({})", url) : "builder error";
        case ErrorKind::Request:
            return fmt::format("error sending request for url ({})", url);
        case ErrorKind::Redirect:
            return fmt::format("error following redirect for url ({})", url);
        case ErrorKind::Status:
            // Codes of 500 and above read "server", anything lower reads "client": 404 gives
            // "client error (404 Not Found)".
            return fmt::format("HTTP status {} error ({} {}) for url ({})",
                               status_ >= 500 ? "server" : "client", status_, reason_, url);
        case ErrorKind::Framing:
            return fmt::format("invalid response framing ({}) for url ({})", problem_, url);
        case ErrorKind::Body:
            if (body_limit_) {
                constexpr uint64_t MIB = 1024 * 1024;
                // Whole mebibytes show as MiB: 67108864 gives "64 MiB", 1000000 gives "1000000
                // bytes".
                const std::string limit = *body_limit_ % MIB == 0
                                              ? fmt::format("{} MiB", *body_limit_ / MIB)
                                              : fmt::format("{} bytes", *body_limit_);
                return fmt::format("error decoding response body: the body exceeds the limit of {}",
                                   limit);
            }
            return "error decoding response body";
        case ErrorKind::Cancelled:
            return "request cancelled";
    }
    // Reached only for a value outside the listed kinds.
    return "builder error";
}

}  // namespace zelvora::platform::http
