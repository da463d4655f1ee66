#pragma once
// The errors of the HTTP client, with the display texts it builds itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::http {

enum class ErrorKind {
    Builder,    // a URL that cannot be requested (does not parse, no host, not http or https)
    Request,    // name resolution, connection, TLS, time-out before the head, lost connection
    Redirect,   // too many redirects, or a redirect to an unusable URL
    Status,     // made on request from a 400..599 response
    Framing,    // a head whose body length cannot be told (Content-Length values that disagree)
    Body,       // the body broke off or timed out, or its contents were rejected by the caller
    Cancelled,  // the caller's token fired
};

class Error {
  public:
    static Error builder(std::optional<std::string> url = std::nullopt);
    static Error request(std::string url, std::string detail = {});
    static Error redirect(std::string url, std::string detail = {});
    static Error status(long code, std::string_view server_reason, std::string url);
    // `problem` names what makes the head's framing unusable, for the display text.
    static Error framing(std::string url, std::string problem);
    static Error body(std::string detail = {});
    // A body longer than the caller's limit.
    static Error body_too_large(uint64_t limit_bytes);
    static Error cancelled();

    ErrorKind kind() const { return kind_; }
    bool is_cancelled() const { return kind_ == ErrorKind::Cancelled; }
    // The display text:
    //   "builder error" / "builder error for url (URL)"
    //   "error sending request for url (URL)"
    //   "error following redirect for url (URL)"
    //   "HTTP status client error (404 Not Found) for url (URL)" (500..599: "server error")
    //   "invalid response framing (conflicting Content-Length values 30 and 17) for url (URL)"
    //   "error decoding response body"
    //   "error decoding response body: the body exceeds the limit of 64 MiB" (too large)
    std::string text() const;
    // The URL the error is about (normalised, without user name and password), when it has one.
    const std::optional<std::string>& url() const { return url_; }
    // libcurl's own description of the cause, for debugging; not part of the display text.
    const std::string& detail() const { return detail_; }

  private:
    // Keeps the URL without its user-info: an error's text reaches the screen, logs and mail.
    Error(ErrorKind kind, std::optional<std::string> url, std::string detail);
    ErrorKind kind_;
    std::optional<std::string> url_;
    std::string detail_;
    long status_ = 0;
    std::string reason_;  // already escaped
    std::string problem_;
    std::optional<uint64_t> body_limit_;
};

}  // namespace zelvora::platform::http
