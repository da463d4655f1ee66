#pragma once
// A local HTTP mirror for tests: serves files with HEAD and byte ranges, plain routes and
// redirect chains on 127.0.0.1, records every request, and injects faults on request.
//
// Ordinary responses and the faults that cpp-httplib can express go through cpp-httplib; the
// faults it cannot express (a reason phrase of our own, a missing or wrong Content-Length, a HEAD
// answer without Accept-Ranges, broken bytes instead of a response) are written by the mirror's
// own raw writer on the same connection, which is closed after such a response.
//
//   TestMirror mirror;
//   const FileContent content = FileContent::generated(10 << 20, /*seed=*/1);
//   mirror.add_file("/f.bin", content);
//   mirror.add_fault("/f.bin", {.status = 503}, {.method = "GET", .times = 2});
//   mirror.add_fault("/f.bin", {.headers = {header_removed("Accept-Ranges")}}, {.method = "HEAD"});
//   ... download mirror.url("/f.bin"), compare with content.sha256_hex(), look at
//   mirror.requests() ...
//
// The TLS variant serves through cpp-httplib's SSLServer with a self-signed certificate made at
// start; the faults that need the raw writer are not available there (such a request is answered
// with 500).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/mirror_content.hpp"
#include "support/tls_certificate.hpp"

namespace zelvora::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    std::optional<std::string> range;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent (plain HTTP)
    std::chrono::steady_clock::time_point time;                // when the head was complete
    std::uint64_t connection = 0;                              // same number: same connection

    // Value of the first header of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// A header of the response replaced (all headers of that name, letter case ignored, give way to
// one written with `name` as given), removed, or added after those already there.
struct HeaderChange {
    std::string name{};
    std::optional<std::string> value{};  // none removes the header
    bool added = false;                  // keeps the headers of that name
};
HeaderChange header_set(std::string name, std::string value);
HeaderChange header_removed(std::string name);
// A second header of a name, as a faulty server sends it (two Content-Length headers).
HeaderChange header_added(std::string name, std::string value);

// A pause inside the body once `after_bytes` bytes of it were sent (0: right after the head).
struct BodyStall {
    std::uint64_t after_bytes = 0;
    std::chrono::milliseconds duration{0};
    bool then_close = false;  // close the connection instead of going on
};

// A slow but steady body: `bytes` bytes, then a pause of `every`, and so on.
struct Trickle {
    std::size_t bytes = 1;
    std::chrono::milliseconds every{0};
};

// Each response closes its connection after a number of body bytes drawn uniformly from
// 0..max_bytes (0: up to the body's length); a draw at or beyond the length lets the body finish.
// The draws of one fault follow from its seed.
struct RandomCut {
    std::uint64_t seed = 0;
    std::uint64_t max_bytes = 0;
};

// The head written one line at a time with a pause of `every` before each line after the first;
// `filler_lines` header lines of no meaning follow the status line.
struct HeadTrickle {
    std::chrono::milliseconds every{0};
    std::size_t filler_lines = 0;
};

// What a fault changes in the mirror's normal answer. Unset fields leave it alone.
struct Fault {
    // Replaces the status. A status outside 200-299 also drops the body (see `body`) and the
    // Accept-Ranges and Content-Range headers of a file answer.
    std::optional<int> status{};
    std::optional<std::string> reason{};  // reason phrase instead of the standard one
    std::optional<std::string> body{};    // replaces the body; Content-Length follows it
    bool ignore_range = false;            // answer a Range request with 200 and the whole file
    std::vector<HeaderChange> headers{};  // applied last, Content-Length included

    std::chrono::milliseconds stall_before_head{0};
    std::chrono::milliseconds stall_after_head{0};  // the head is out, no body byte yet
    std::optional<BodyStall> body_stall{};
    std::optional<std::uint64_t> cut_after{};  // close after that many body bytes
    std::optional<RandomCut> random_cut{};
    std::optional<Trickle> trickle{};
    std::uint64_t rate_bytes_per_sec = 0;  // pace the whole body at this rate (0: no limit)

    // Written verbatim instead of a response, then the connection is closed ("" closes it
    // without a byte).
    std::optional<std::string> raw_response{};
    std::optional<HeadTrickle> head_trickle{};
    // A body that never ends: this text over and over, without Content-Length, until the client
    // goes away or the mirror stops.
    std::optional<std::string> endless_body{};
    // The body framed with "Transfer-Encoding: chunked" instead of a Content-Length; the last
    // chunk follows only a body that was sent whole (a cut just closes the connection). Without
    // a Content-Length and unchunked, a body ends where the connection closes: remove the
    // Content-Length header for that.
    bool chunked = false;
};

// Which requests of the fault's path a fault applies to.
struct When {
    std::optional<std::string> method{};  // "GET" or "HEAD"; none: any
    std::optional<std::string> range{};   // the exact Range value; "" only requests without one
    // Called under the mirror's lock: it must not call the mirror.
    std::function<bool(const RecordedRequest&)> predicate{};
    std::optional<std::size_t> times{};  // the next N matching requests; none: all of them
};

// A resource that is not a file: served as is to GET and HEAD, Range ignored.
struct Route {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
};

namespace detail {
class MirrorCore;
}

class TestMirror {
  public:
    struct Options {
        bool tls = false;
        TlsKeyType key = TlsKeyType::Ec;
        std::uint16_t port = 0;  // 0: an ephemeral port
        // The only name of the certificate; empty: 127.0.0.1 and localhost.
        std::string certificate_name{};
    };

    // Starts serving on 127.0.0.1 before returning; throws std::runtime_error when it cannot.
    TestMirror();
    explicit TestMirror(Options options);
    // Stops at once: waits of the faults end, connections are shut down, threads are joined.
    ~TestMirror();
    TestMirror(const TestMirror&) = delete;
    TestMirror& operator=(const TestMirror&) = delete;

    std::uint16_t port() const;
    bool tls() const;
    // "http://127.0.0.1:PORT/path" (https for TLS); `path` starts with "/".
    std::string url(std::string_view path) const;
    // PEM file of the self-signed certificate (TLS only; empty otherwise). Valid for 127.0.0.1 and
    // localhost unless another name was asked for; a client that trusts this file as its CA
    // accepts the mirror.
    std::filesystem::path certificate_path() const;

    // Adding a path that exists replaces it.
    void add_file(std::string path, FileContent content);
    void add_route(std::string path, Route route);
    // `prefix`/N (N >= 1) redirects to `prefix`/N-1, and `prefix`/1 to `target_path`, so
    // `prefix`/N takes N redirects to land on the target.
    void add_redirect_chain(std::string prefix, std::string target_path, int status = 302);

    // For a request, the newest matching fault with requests left applies; only one applies.
    void add_fault(std::string path, Fault fault, When when = {});
    void clear_faults();
    // Ends the stalls that are under way now (later ones stall again).
    void release_stalls();

    // Stall and cut points reached since the mirror started, so that a test waits for the point
    // instead of sleeping:
    //   const auto before = mirror.stalls_reached();
    //   ... start the request that stalls ...
    //   ASSERT_TRUE(mirror.wait_for_stalls(before + 1));
    // A stall counts once its wait has begun: a `stall_before_head`, a `stall_after_head` or a
    // `body_stall` of some length. A cut counts when the mirror ends a body early on purpose
    // (`cut_after`, `random_cut` short of the length, `body_stall.then_close`), just before it
    // closes the connection.
    std::size_t stalls_reached() const;
    std::size_t cuts_reached() const;
    // True once `count` stalls (cuts) were reached, false after the time-out.
    bool wait_for_stalls(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_cuts(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // What the mirror wrote on its open plain connections and the clients have not read yet, as
    // the kernel counts it (both ends are on this host): bytes still in the mirror's send queues,
    // and bytes waiting in the clients' receive queues. TLS connections are not counted.
    struct Backlog {
        std::uint64_t unsent = 0;
        std::uint64_t unread = 0;
    };
    Backlog backlog() const;
    // True once the clients have read every byte the mirror has written so far, false after the
    // time-out. After `wait_for_stalls`, it tells that the client holds every byte before the
    // stall, without guessing how long their way through the sockets takes.
    bool wait_until_read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Bytes written so far by endless bodies (those the client has not read may sit in socket
    // buffers).
    std::uint64_t endless_bytes_sent() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view path) const;
    void clear_requests();
    // True once `count` requests were recorded since the last clear, false after the time-out.
    // A recorded request's answer is already chosen: a fault added afterwards applies only to
    // later requests.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    std::unique_ptr<detail::MirrorCore> core_;
};

}  // namespace zelvora::test
