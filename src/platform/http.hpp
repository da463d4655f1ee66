#pragma once
// The HTTP client of the process, over libcurl.
//
// One `Client` serves every request of the process from any thread. Each request runs on its own
// curl transfer that the calling thread drives itself, so a wait for the response head or for the
// next body piece ends at once when the caller's cancellation token fires, and when the current
// task is aborted or its runtime shuts down (those throw `TaskAborted`, like every wait of the
// runtime). The client builds its own error texts; see `Error::text` (http/error.hpp).
//
// Its parts under http/: url, proxy, reason_phrase, content_range and error are public and included
// here; http/detail/ holds connection_pool and transfer, which carry curl types and are included
// only by the client's sources.
//
// Supports:
//  - GET and HEAD over http and https with HTTP/1.1, redirects between the two followed up to
//    `max_redirects`;
//  - TLS checked against the system's certificate store (or a test file); DNS answers and TLS
//    sessions shared by all requests, idle connections kept per origin;
//  - proxies from the environment, read once when the client is built (proxy.hpp).
// Does not:
//  - send a request body, or any method but GET and HEAD;
//  - ask for compressed bodies, speak HTTP/2, or keep cookies;
//  - retry: every failure goes back to the caller.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/content_range.hpp"
#include "platform/http/error.hpp"
#include "platform/http/proxy.hpp"
#include "platform/http/reason_phrase.hpp"
#include "platform/http/url.hpp"
#include "platform/runtime.hpp"

namespace zelvora::platform::http {

// ---------------------------------------------------------------------------------------------
// Settings

struct ClientConfig {
    std::string user_agent;
    // Establishing a connection (TCP and TLS).
    std::chrono::milliseconds connect_timeout{15000};
    // From sending a request until its whole response head has arrived (not restarted by header
    // lines), and from one body piece to the next.
    std::chrono::milliseconds read_timeout{60000};
    // Idle time before TCP keep-alive probes start.
    std::chrono::milliseconds tcp_keepalive{30000};
    // Redirects followed in a row; one more fails with a redirect error.
    long max_redirects = 10;
    ProxyConfig proxies;
    // Test-only: trust the certificates of this PEM file instead of the system's store.
    std::string ca_file;
};

// ---------------------------------------------------------------------------------------------
// Requests and responses

enum class Method { Get, Head };

struct Request {
    Method method = Method::Get;
    std::string url;
    // Added to the client's default headers ("user-agent", "accept").
    std::vector<std::pair<std::string, std::string>> headers;
};

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

// What a wait for the next body piece ended with.
enum class BodyEventKind { Data, End, Tick, Cancelled, Failed };

struct BodyEvent {
    BodyEventKind kind;
    // For Data: the bytes of the piece, valid until the next call on the response.
    std::span<const uint8_t> data;
    // For Failed.
    std::optional<Error> error;
};

// A response whose head has arrived; the body is read from it piece by piece. Owned by one
// thread at a time. Dropping a response whose body was not read to its end (to `End`) closes its
// connection, and so does an answer to HEAD: a faulty server may send bytes after it.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    long status() const;
    // The final URL after redirects, normalised.
    const std::string& url() const;
    // The first value of the header (name in any letter case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every header of the response in arrival order; names as the server sent them.
    const std::vector<std::pair<std::string, std::string>>& headers() const;
    // The body length the head announces in its Content-Length headers (in every copy the same:
    // a head where they differ or do not parse is no response, see `Client::send`), or none:
    // without such a header, or with Transfer-Encoding, which frames the body instead.
    std::optional<uint64_t> content_length() const;

    // The status error of this response (meant for 400..599).
    [[nodiscard]] Error status_error() const;
    // The status error when the status is 400..599, else none.
    [[nodiscard]] std::optional<Error> error_for_status() const;

    // Waits for the next piece of the body. Looks at the token first, then at the tick (which
    // starts anew with every call), then at the data. Throws TaskAborted when the current task
    // is aborted or its runtime shuts down.
    [[nodiscard]] BodyEvent next_piece(const CancellationToken* token,
                                       std::chrono::milliseconds tick);
    // The whole body; a Cancelled error when the token fires, a Body error when it breaks off or
    // (announced or received) grows beyond `max_bytes`.
    [[nodiscard]] std::expected<std::string, Error> read_to_end(
        const CancellationToken* token = nullptr, std::optional<uint64_t> max_bytes = {});
    // Reads the body to its end without keeping it, or until the token fires; errors are ignored.
    void discard_body(const CancellationToken* token = nullptr);

  private:
    friend struct detail::ClientCore;
    explicit Response(std::unique_ptr<detail::Transfer> t);
    std::unique_ptr<detail::Transfer> t_;
};

class Client {
  public:
    explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

    // Sends the request and waits for the whole response head (status line, header lines and the
    // blank line); a connection that ends inside the head is a Request error, and a head whose
    // Content-Length values disagree or do not parse a Framing error. The read time-out
    // bounds the wait from the moment the request goes out, once per request; connecting is
    // bounded by the connect time-out. Every status is a response; see
    // `Response::error_for_status`. A Cancelled error when the token fires first. Throws
    // TaskAborted when the current task is aborted or its runtime shuts down.
    [[nodiscard]] std::expected<Response, Error> send(const Request& request,
                                                      const CancellationToken* token = nullptr);

    const ClientConfig& config() const;

  private:
    std::shared_ptr<detail::ClientCore> core_;
};

[[nodiscard]] std::expected<std::shared_ptr<Client>, Error> build_client(ClientConfig config);

}  // namespace zelvora::platform::http
