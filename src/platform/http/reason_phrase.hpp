#pragma once
// Reason phrases of HTTP status codes, for the client's status error texts.
//
// Supports:
//  - the standard phrase of every status code registered for HTTP/1.1 (100..511);
//  - the server's own phrase where it differs, with its non-printable bytes escaped, since the
//    text reaches the screen and the log.
// Does not:
//  - translate phrases, or judge whether a server's phrase is sensible.
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::platform::http {

// The standard reason phrase of a status code, or none.
std::optional<std::string_view> standard_reason_phrase(long code);
// The phrase shown for a status: the server's own phrase when it is not empty and differs from
// the standard one (non-printable bytes escaped), else the standard phrase, else
// "<unknown status code>".
std::string displayed_reason_phrase(long code, std::string_view server_reason);

}  // namespace zelvora::platform::http
