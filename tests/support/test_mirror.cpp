#include "support/test_mirror.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zelvora::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// read_head gives up on a connection once this many bytes are buffered without the blank line that
// ends a head.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// The size of each body write in pump_body, and the least size of the repeated piece in
// send_endless.
constexpr std::size_t BODY_PIECE = 64 * 1024;
// A client may keep a response unread for long (a paused download); stopping the mirror shuts
// the sockets down, so these limits never delay the destructor.
constexpr auto WRITE_TIMEOUT = 60s;
// Bounds each wait for request bytes in ConnectionStream and the server's own read time-out.
constexpr auto READ_TIMEOUT = 10s;
// How long read_head waits between requests on a plain connection; also the plain listener's
// keep-alive time-out, 30 s.
constexpr auto IDLE_TIMEOUT = 30s;

// Header names compare case-insensitively; each char goes through unsigned char because
// std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Removes only spaces and tabs from both ends; the result views the same storage as the argument.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The whole text must be decimal digits. An empty string, "12a", a sign, or a value past
// UINT64_MAX (from_chars reports out of range) all give none.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    std::uint64_t value = 0;
    if (s.empty()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// An unlisted status gives an empty phrase. needs_raw_writer then picks the raw writer, and
// head_text writes "Unknown".
std::string_view standard_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting that ends when the mirror stops

class Signals {
  public:
    // Longer waits are cut to this; a test that wants "forever" passes hours.
    static constexpr Clock::duration LONGEST = std::chrono::hours(24);

    // False when the mirror stopped before `deadline`.
    bool sleep_until(Clock::time_point deadline) {
        // A stop during the wait or before it ends the sleep at once. The predicate covers
        // spurious wake-ups.
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return stopping_; });
        return !stopping_;
    }
    // Capping the duration keeps now() + d in range even when a test passes an enormous duration.
    bool sleep(Clock::duration d) { return sleep_until(Clock::now() + std::min(d, LONGEST)); }

    // Like `sleep`, but `release` ends it early (with true). One of some length counts as
    // reached once it has begun, so that a test can wait for it.
    bool stall(Clock::duration d) {
        // Only a stall of positive length is counted, so the zero stalls that every plan carries
        // by default never show up in stalls_reached.
        std::unique_lock lock(mutex_);
        if (d > Clock::duration::zero()) {
            ++stalls_reached_;
            cv_.notify_all();
        }
        // The generation is read under the lock, so release() ends only the stalls begun before
        // it. A stall begun afterwards waits its full length again.
        const auto generation = generation_;
        // A zero duration returns at once: the deadline has passed, and wait_until then only
        // checks the predicate.
        cv_.wait_until(lock, Clock::now() + std::min(d, LONGEST),
                       [&] { return stopping_ || generation_ != generation; });
        // A release returns true, and so does a time-out. Only stopping returns false.
        return !stopping_;
    }

    void release() {
        std::lock_guard lock(mutex_);
        // Bumping the generation, not setting a flag, lets release be called any number of times
        // without ending future stalls.
        ++generation_;
        cv_.notify_all();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        // Stopping is permanent: every later sleep and stall returns false at once.
        stopping_ = true;
        cv_.notify_all();
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // A body closed early on purpose.
    void cut_reached() {
        // Counted so that wait_for_cuts can block until a body has really been cut.
        std::lock_guard lock(mutex_);
        ++cuts_reached_;
        cv_.notify_all();
    }

    std::size_t stalls_reached() const {
        std::lock_guard lock(mutex_);
        return stalls_reached_;
    }
    std::size_t cuts_reached() const {
        std::lock_guard lock(mutex_);
        return cuts_reached_;
    }
    // Returns false when the time-out passes before `count` stalls have begun. The count includes
    // stalls that have already ended.
    bool wait_for_stalls(std::size_t count, Clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return stalls_reached_ >= count; });
    }
    bool wait_for_cuts(std::size_t count, Clock::duration timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return cuts_reached_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    // Mutable, so the const wait methods can block on it.
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::uint64_t generation_ = 0;
    std::size_t stalls_reached_ = 0;
    std::size_t cuts_reached_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The answer to one request, decided before anything is written

struct Plan {
    // Filled in by normal_plan, then overridden by a fault in plan_locked.
    int status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    // set_body replaces content, offset and length together, which keeps the body range valid.
    FileContent content;  // the body is content[offset, offset + length)
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Set for every HEAD request, so only the head is written, though Content-Length still gives
    // the body's length.
    bool head_only = false;

    std::chrono::milliseconds stall_before_head{0};
    std::chrono::milliseconds stall_after_head{0};
    std::optional<BodyStall> body_stall;
    // The number of body bytes after which the body ends early; pump_body clamps it to length.
    std::optional<std::uint64_t> cut_after;
    std::optional<Trickle> trickle;
    // Zero means no pacing.
    std::uint64_t rate_bytes_per_sec = 0;
    // Written verbatim in place of the head and body.
    std::optional<std::string> raw_response;
    std::optional<HeadTrickle> head_trickle;
    std::optional<std::string> endless_body;
    bool chunked = false;

    // Decided last, by needs_raw_writer, from everything else in the plan.
    bool raw = false;  // must be written by the raw writer

    // Returns the first header of that name, case-insensitively. The pointer points into headers,
    // so any change to headers can leave it dangling.
    const std::string* find_header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (iequals(key, name)) {
                return &value;
            }
        }
        return nullptr;
    }
    std::size_t count_header(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(
            headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
    }
    // Unless `added` is set, every header of that name is erased first. A change with no value
    // therefore only removes. A change with `added` appends another header beside those already
    // there.
    void change_header(const HeaderChange& change) {
        if (!change.added) {
            std::erase_if(headers, [&](const auto& h) { return iequals(h.first, change.name); });
        }
        if (change.value) {
            headers.emplace_back(change.name, *change.value);
        }
    }
    void set_body(std::string text) {
        // Offset is reset too, so a 206 plan given a fault body sends the whole new text, not a
        // slice of it.
        content = FileContent::from_bytes(std::move(text));
        offset = 0;
        length = content.size();
    }
};

using WriteFn = std::function<bool(const char*, std::size_t)>;

// Sends the plan's body through `write` with its body faults. False when the connection must be
// closed: the body was cut on purpose, the peer is gone or the mirror stops.
bool pump_body(const Plan& plan, Signals& signals, const WriteFn& write) {
    // Example: a length of 1000 with cut_after 300 gives a limit of 300; cut_after 5000 gives
    // 1000, and no cut is counted.
    const std::uint64_t limit =
        plan.cut_after ? std::min(*plan.cut_after, plan.length) : plan.length;
    std::vector<char> buffer(BODY_PIECE);
    std::uint64_t sent = 0;
    bool stalled = false;
    // A zero stall_after_head returns at once; a stop during it ends the body before any byte is
    // written.
    if (!signals.stall(plan.stall_after_head)) {
        return false;
    }
    // Pacing measures every piece's due time from this one start, so small sleep overruns do not
    // add up.
    const auto start = Clock::now();
    for (;;) {
        // The body stall happens once, when `sent` first reaches after_bytes. Step 618 clips
        // pieces so that `sent` lands exactly on that count.
        if (plan.body_stall && !stalled && sent >= plan.body_stall->after_bytes) {
            stalled = true;
            if (!signals.stall(plan.body_stall->duration)) {
                return false;
            }
            // Closing after the stall counts as a cut, and the false return makes the caller drop
            // the connection.
            if (plan.body_stall->then_close) {
                signals.cut_reached();
                return false;
            }
        }
        if (sent >= limit) {
            // Only a limit below the body's length counts as a cut. A body sent whole ends without
            // one.
            if (limit < plan.length) {
                signals.cut_reached();
            }
            break;
        }
        // Checked before each piece, so a stop ends even an unpaced body within one piece.
        if (signals.stopped()) {
            return false;
        }
        std::uint64_t n = std::min<std::uint64_t>(buffer.size(), limit - sent);
        if (plan.body_stall && !stalled) {
            // Example: after_bytes 100000 with 65536 already sent gives a piece of 34464 bytes, so
            // the stall begins at byte 100000 exactly.
            n = std::min(n, plan.body_stall->after_bytes - sent);
        }
        if (plan.trickle) {
            // A trickle of zero bytes still sends one byte per piece, so the loop always makes
            // progress.
            n = std::min<std::uint64_t>(n, std::max<std::size_t>(1, plan.trickle->bytes));
        }
        if (plan.rate_bytes_per_sec > 0) {
            const std::uint64_t rate = plan.rate_bytes_per_sec;
            // A piece holds at most a twentieth of a second's bytes, and it waits until sent /
            // rate seconds after the start. Example: at 100000 B/s, pieces are 5000 bytes, and the
            // piece that starts at byte 20000 is due 0.2 s after the start.
            n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, rate / 20));
            const auto due =
                start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            static_cast<double>(sent) * 1e9 / static_cast<double>(rate)));
            if (!signals.sleep_until(due)) {
                return false;
            }
        }
        plan.content.read(plan.offset + sent, std::span(buffer.data(), n));
        // `write` returns false when the peer is gone or the write timed out; the body ends there
        // without counting a cut.
        if (!write(buffer.data(), n)) {
            return false;
        }
        sent += n;
        // The trickle sleeps only between pieces, never after the last one, so a finished body is
        // not held up.
        if (plan.trickle && sent < limit && !signals.sleep(plan.trickle->every)) {
            return false;
        }
    }
    // False after a cut, so the connection that carried a shortened body is not reused.
    return limit == plan.length;
}

// ---------------------------------------------------------------------------------------------
// Byte ranges

struct RangeAnswer {
    enum class Kind { Ignored, Satisfiable, Unsatisfiable } kind = Kind::Ignored;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else (several ranges included) is
// ignored, as a server may do.
RangeAnswer answer_range(std::string_view value, std::uint64_t total) {
    using Kind = RangeAnswer::Kind;
    // Accepts only one range: "bytes=A-B", "bytes=A-" or "bytes=-N". The unit name is matched
    // without regard to case, and spaces around the parts are allowed.
    value = trim(value);
    if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes=")) {
        return {};
    }
    const std::string_view bounds = trim(value.substr(6));
    const auto dash = bounds.find('-');
    // A comma means several ranges. They are ignored like any other unparsable value, and the
    // whole file is answered with 200.
    if (dash == std::string_view::npos || bounds.find(',') != std::string_view::npos) {
        return {};
    }
    const std::string_view first_text = trim(bounds.substr(0, dash));
    const std::string_view last_text = trim(bounds.substr(dash + 1));
    // Suffix form. Example: "bytes=-500" of 1200 bytes gives 700-1199; a suffix longer than the
    // file gives the whole file. "-0", or any suffix of an empty file, cannot be satisfied.
    if (first_text.empty()) {
        const auto suffix = parse_decimal(last_text);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0 || total == 0) {
            return {Kind::Unsatisfiable};
        }
        return {Kind::Satisfiable, total - std::min(*suffix, total), total - 1};
    }
    const auto first = parse_decimal(first_text);
    // An open end stands for UINT64_MAX until it is clamped at the last step.
    const auto last =
        last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_decimal(last_text);
    // A reversed range such as "bytes=9-3" is ignored, not refused.
    if (!first || !last || *first > *last) {
        return {};
    }
    // Example: "bytes=1000-" of a 1000-byte file starts past the last byte, so the answer is 416.
    if (*first >= total) {
        return {Kind::Unsatisfiable};
    }
    // The end is clamped: "bytes=900-5000" of 1000 bytes gives 900-999.
    return {Kind::Satisfiable, *first, std::min(*last, total - 1)};
}

// ---------------------------------------------------------------------------------------------
// Request heads read by the mirror itself

std::optional<RecordedRequest> parse_head(std::string_view head) {
    RecordedRequest request;
    // read_head hands over a head that ends in a blank line, so the first CRLF is always found.
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // The first and the last space split the request line. The target is everything between them,
    // and a line with only one space is refused.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return std::nullopt;
    }
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Refuses other versions, and an empty target as in "GET  HTTP/1.1".
    if (!request_line.substr(sp2 + 1).starts_with("HTTP/1.") || request.target.empty()) {
        return std::nullopt;
    }
    // The recorded path drops the query, so faults and files match "/a" for "/a?x=1".
    request.path = request.target.substr(0, request.target.find('?'));
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        line_end = head.find("\r\n", at);
        // An empty line, which is the end of the head, stops the loop.
        if (line_end == std::string_view::npos || line_end == at) {
            break;
        }
        const std::string_view line = head.substr(at, line_end - at);
        const auto colon = line.find(':');
        // A header line without a name or a colon makes the whole head unparsable, which the
        // caller answers with 400.
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        // Only the value is trimmed. Names keep their exact text and are matched without regard to
        // case later.
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        at = line_end + 2;
    }
    // Comes from the first Range header when there are several.
    request.range = request.header("Range");
    return request;
}

bool wait_socket(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        // The poll restarts with its full time-out after EINTR. A time-out or error gives false. A
        // hang-up or socket error counts as ready, so the following recv reports it.
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

// Leaves ip and port untouched unless the socket has an IPv4 address.
void socket_address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0 || addr.ss_family != AF_INET) {
        return;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in.sin_port);
}

// Both ends of one connection on this host, as /proc/net/tcp writes an IPv4 address and port.
struct TcpEnds {
    std::string local;
    std::string peer;
};

std::optional<std::string> proc_net_address(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Only IPv4 ends are found; /proc/net/tcp holds only IPv4 connections.
    if (r != 0 || addr.sin_family != AF_INET) {
        return std::nullopt;
    }
    // The kernel prints the address as the number it stores, in this host's byte order.
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%08X:%04X", addr.sin_addr.s_addr,
                  static_cast<unsigned>(ntohs(addr.sin_port)));
    return std::string(text.data());
}

// The send and receive queues of the connections in /proc/net/tcp, by "local peer"; none when
// the table cannot be read.
std::optional<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>> tcp_queues() {
    // Linux only. Each row holds slot, local end, remote end, state, then "tx_queue:rx_queue" in
    // hexadecimal.
    std::ifstream table("/proc/net/tcp");
    if (!table) {
        return std::nullopt;
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> queues;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, counts;
        if (!(fields >> slot >> local >> peer >> state >> counts)) {
            continue;
        }
        const auto colon = counts.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // Keyed by "local peer", so each end of a connection on this host is a row of its own.
        queues[local + ' ' + peer] = {std::stoull(counts.substr(0, colon), nullptr, 16),
                                      std::stoull(counts.substr(colon + 1), nullptr, 16)};
    }
    return queues;
}

// One plain connection. It keeps what it has read so that the mirror can look at a request head
// before cpp-httplib reads the same bytes through the Stream interface.
class ConnectionStream final : public httplib::Stream {
  public:
    // Does not own the descriptor; serve_plain_connection closes it.
    explicit ConnectionStream(int fd) : fd_(fd) {}

    bool is_readable() const override {
        // Bytes left in the buffer count as readable without polling, so cpp-httplib reads the
        // head that read_head already took off the socket.
        return pos_ < buffer_.size() || wait_socket(fd_, POLLIN, READ_TIMEOUT);
    }
    bool is_writable() const override { return wait_socket(fd_, POLLOUT, WRITE_TIMEOUT); }

    // Hands out buffered bytes first, including any bytes read past the head. Once the buffer is
    // drained, reads go straight to the socket, and those bytes are never buffered.
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - pos_);
            std::memcpy(ptr, buffer_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait_socket(fd_, POLLIN, READ_TIMEOUT)) {
            // A read time-out gives -1, which cpp-httplib treats as a failed read.
            return -1;
        }
        return ::recv(fd_, ptr, size, 0);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        // With MSG_NOSIGNAL, a peer that has closed gives EPIPE instead of a SIGPIPE that would
        // end the test process.
        return ::send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_address(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Reads until a whole request head is buffered and returns its length; none when the peer
    // closed or went idle, the mirror stops (the socket is shut down) or the head is too long.
    std::optional<std::size_t> read_head() {
        // Drops the bytes already consumed, so bytes past the previous head, such as a pipelined
        // request, stay at the front and are searched first.
        buffer_.erase(0, pos_);
        pos_ = 0;
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The length includes the four bytes of the blank line.
                return end + 4;
            }
            // The shutdown at stop wakes this poll, and the recv that follows returns 0.
            if (buffer_.size() > MAX_HEAD_BYTES || !wait_socket(fd_, POLLIN, IDLE_TIMEOUT)) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The view stays valid only until the next read_head changes the buffer.
    std::string_view buffered(std::size_t n) const {
        return std::string_view(buffer_).substr(pos_, n);
    }
    void consume(std::size_t n) { pos_ = std::min(buffer_.size(), pos_ + n); }

    bool send_all(const char* data, std::size_t size) {
        // Loops over partial sends until every byte is written. Zero, an error, or a write that
        // timed out ends it with false.
        while (size > 0) {
            const ssize_t n = write(data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// One thread per connection, so that connections that stall or idle never hold up others.
class ThreadPerConnection final : public httplib::TaskQueue {
  public:
    // Joins and drops the workers whose task has ended before adding one, so the list holds only
    // live connections plus those that just ended.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        std::erase_if(workers_, [](Worker& w) {
            if (!w.done->load()) {
                return false;
            }
            w.thread.join();
            return true;
        });
        // Shared by the thread and its list entry, and set only after the task returns, so the
        // join at 895 never waits.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                      fn();
                                      done->store(true);
                                  }),
                                  done});
    }
    // Swaps the list out under the lock and joins outside it. This waits for every connection to
    // end, which is why the mirror shuts their sockets down before stopping the server.
    void shutdown() override {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) {
            w.thread.join();
        }
    }

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Returns the first header of that name, matched without regard to case; none when absent.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HeaderChange header_set(std::string name, std::string value) {
    return HeaderChange{std::move(name), std::move(value)};
}

HeaderChange header_removed(std::string name) {
    return HeaderChange{std::move(name), std::nullopt};
}

// With `added` set, change_header keeps the headers of that name already there, so an answer can
// carry the header twice.
HeaderChange header_added(std::string name, std::string value) {
    return HeaderChange{std::move(name), std::move(value), true};
}

namespace detail {

// Holds every piece of state that the TestMirror front and the connection threads share. The
// server and its listener thread live here too, so that the destructor can stop them in a fixed
// order.
class MirrorCore {
  public:
    explicit MirrorCore(TestMirror::Options options);
    ~MirrorCore();

    std::string url(std::string_view path) const {
        // The scheme follows options.tls, and a path without a leading slash gets one, so url("f")
        // and url("/f") are the same.
        std::string text =
            (options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
        if (!path.starts_with('/')) {
            text += '/';
        }
        text += path;
        return text;
    }

    // The plan is picked in the same step as the request is recorded: a test that has seen the
    // request and then adds a fault must not change the answer to that request.
    Plan plan_and_record(const RecordedRequest& request) {
        // The lock covers both steps, so a request seen through requests() already has its answer
        // fixed.
        std::lock_guard lock(mutex);
        Plan plan = plan_locked(request);
        records.push_back(request);
        records_cv.notify_all();
        return plan;
    }

    // Connections that stopping shuts down; false when the mirror already stops.
    bool track_socket(int fd) {
        std::lock_guard lock(mutex);
        // Refusing after stopping began keeps a socket accepted during destruction from missing
        // the shutdown at 1283. The caller then closes it at once.
        if (stopping) {
            return false;
        }
        sockets.insert(fd);
        return true;
    }
    void untrack_socket(int fd) {
        std::lock_guard lock(mutex);
        sockets.erase(fd);
    }

    void serve_plain_connection(int fd,
                                const std::function<bool(ConnectionStream&)>& process_request);
    void serve_with_httplib(const std::shared_ptr<Plan>& plan, httplib::Response& res);
    void handle_httplib(const httplib::Request& req, httplib::Response& res);

    // Each rule has its own generator, seeded from random_cut, so the sequence of random cut
    // positions repeats from run to run.
    struct Rule {
        std::string path;
        Fault fault;
        When when;
        std::mt19937_64 random;
    };
    // A request for prefix/N redirects to prefix/N-1, and prefix/1 redirects to target.
    struct RedirectChain {
        std::string prefix;
        std::string target;
        int status;
    };

    TestMirror::Options options;
    std::uint16_t port = 0;
    TlsCertificateFiles certificate;
    // Holds the certificate files; the destructor removes it last, after the server that reads
    // them has stopped.
    std::optional<TempDir> tls_folder;

    // Guards files, routes, chains, rules, records, sockets and stopping.
    mutable std::mutex mutex;
    mutable std::condition_variable records_cv;
    std::map<std::string, FileContent, std::less<>> files;
    std::map<std::string, Route, std::less<>> routes;
    std::vector<RedirectChain> chains;
    std::vector<Rule> rules;
    std::vector<RecordedRequest> records;
    std::set<int> sockets;
    bool stopping = false;
    // Starts at 1 because a TlsConnection uses id 0 to mean not yet numbered.
    std::atomic<std::uint64_t> next_connection{1};
    std::atomic<std::uint64_t> endless_sent{0};

    Signals signals;
    std::unique_ptr<httplib::Server> server;
    // Runs listen_after_bind until server->stop().
    std::thread listener;

  private:
    Plan plan_locked(const RecordedRequest& request);
    Plan normal_plan(const RecordedRequest& request, bool ignore_range) const;
};

namespace {

// The plan handed from the connection loop to the cpp-httplib handler on the same thread.
thread_local std::shared_ptr<Plan> t_current_plan;

// A TLS connection runs on a thread of its own (ThreadPerConnection). Its socket is watched
// through a duplicate, so that stopping can shut it down (also while it idles between requests)
// without ever touching a descriptor number that was closed and handed out again.
struct TlsConnection {
    std::uint64_t id = 0;
    MirrorCore* core = nullptr;
    int watched_fd = -1;

    void watch(MirrorCore& mirror, int fd);
    ~TlsConnection();
};
// Thread-local, and each TLS connection has a thread of its own, so this object belongs to one
// connection. Its destructor runs when that thread ends.
thread_local TlsConnection t_tls_connection;

class PlainServer final : public httplib::Server {
  public:
    explicit PlainServer(MirrorCore& core) : core_(core) {}

  private:
    // serve_plain_connection closes the socket itself; the true return only reports that the
    // socket was handled.
    bool process_and_close_socket(socket_t sock) override {
        core_.serve_plain_connection(sock, [this](ConnectionStream& stream) {
            bool closed = false;
            // The connection is kept only when cpp-httplib answered and did not decide to close.
            return process_request(stream, false, closed, nullptr) && !closed;
        });
        return true;
    }

    MirrorCore& core_;
};

bool is_plain_range(const RecordedRequest& request) {
    // A total of UINT64_MAX makes answer_range only check the syntax; an unparsable value is
    // Ignored.
    return !request.range ||
           answer_range(*request.range, UINT64_MAX).kind != RangeAnswer::Kind::Ignored;
}

// Whether cpp-httplib would write the plan's head exactly as planned.
bool needs_raw_writer(const Plan& plan, const RecordedRequest& request) {
    // True means the raw writer must write the plan. A forged answer, a trickled head and an
    // endless body always need it, and so does any method other than GET or HEAD.
    if (plan.raw_response || plan.head_trickle || plan.endless_body ||
        (request.method != "GET" && request.method != "HEAD")) {
        return true;
    }
    const std::string_view standard = standard_reason(plan.status);
    // cpp-httplib writes its own reason phrase, so an unlisted status or a custom phrase needs the
    // raw writer.
    if (standard.empty() || (!plan.reason.empty() && plan.reason != standard)) {
        return true;
    }
    const std::string* length = plan.find_header("Content-Length");
    // Exactly one Content-Length equal to the real body length is required; the count is checked
    // before the dereference. A chunked plan has none, so it always goes raw, and so does a fault
    // that sets Content-Length "5000" on a 1000-byte body.
    if (plan.count_header("Content-Length") != 1 || *length != std::to_string(plan.length)) {
        return true;
    }
    // serve_with_httplib passes one Content-Type to the content provider, so two of them, or a
    // body without one, need the raw writer.
    if (plan.count_header("Content-Type") > 1 ||
        (plan.length > 0 && plan.find_header("Content-Type") == nullptr)) {
        return true;
    }
    // A HEAD answer whose plan lacks Accept-Ranges goes raw as well.
    if (plan.head_only && plan.find_header("Accept-Ranges") == nullptr) {
        return true;
    }
    // These headers are written by cpp-httplib itself, so a plan that sets any of them must go
    // raw.
    for (const char* managed : {"Connection", "Keep-Alive", "Transfer-Encoding"}) {
        if (plan.find_header(managed) != nullptr) {
            return true;
        }
    }
    // cpp-httplib answers a Range value it cannot parse with 416 before any handler runs.
    return !is_plain_range(request);
}

std::string head_text(const Plan& plan) {
    // Example: status 299 with no reason gives "HTTP/1.1 299 Unknown".
    std::string text = "HTTP/1.1 " + std::to_string(plan.status) + " ";
    text += plan.reason.empty() ? std::string(standard_reason(plan.status)) : plan.reason;
    if (plan.reason.empty() && standard_reason(plan.status).empty()) {
        text += "Unknown";
    }
    text += "\r\n";
    // Headers go out in plan order and verbatim, duplicates included.
    for (const auto& [name, value] : plan.headers) {
        text += name + ": " + value + "\r\n";
    }
    // The raw writer always closes after its answer, so the head says so unless the plan sets
    // Connection itself.
    if (plan.find_header("Connection") == nullptr) {
        text += "Connection: close\r\n";
    }
    text += "\r\n";
    return text;
}

bool send_head_trickled(const std::string& head, const HeadTrickle& trickle,
                        ConnectionStream& stream, Signals& signals) {
    // Splits the head into CRLF lines, the final empty line included. Filler headers go right
    // after the status line, so filler_lines of 2 sends X-Filler-0 and X-Filler-1 before the
    // plan's headers.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        lines.push_back(head.substr(at, end + 2 - at));
        at = end + 2;
        if (lines.size() == 1) {
            for (std::size_t i = 0; i < trickle.filler_lines; ++i) {
                lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::to_string(i) +
                                "\r\n");
            }
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Sleeps between lines, never before the first; a stop ends the head part-way through.
        if (i > 0 && !signals.sleep(trickle.every)) {
            return false;
        }
        if (!stream.send_all(lines[i].data(), lines[i].size())) {
            return false;
        }
    }
    return true;
}

void send_endless(const std::string& text, ConnectionStream& stream, Signals& signals,
                  std::atomic<std::uint64_t>& sent) {
    std::string piece;
    // Example: a 10-byte text repeats 6554 times into a 65540-byte piece. An empty text sends
    // nothing.
    while (!text.empty() && piece.size() < BODY_PIECE) {
        piece += text;
    }
    // Runs until stop, or until a send fails because the peer is gone or the 60 s write time-out
    // passed. Only whole pieces are added to the count.
    while (!piece.empty() && !signals.stopped() && stream.send_all(piece.data(), piece.size())) {
        sent += piece.size();
    }
}

// Writes in this order: stall, then a forged answer alone, or the head followed by the body unless
// the request was HEAD. The caller closes the connection after any raw answer.
void write_raw(const Plan& plan, ConnectionStream& stream, Signals& signals,
               std::atomic<std::uint64_t>& endless_sent) {
    if (!signals.stall(plan.stall_before_head)) {
        return;
    }
    if (plan.raw_response) {
        stream.send_all(plan.raw_response->data(), plan.raw_response->size());
        return;
    }
    const std::string head = head_text(plan);
    if (plan.head_trickle) {
        if (!send_head_trickled(head, *plan.head_trickle, stream, signals)) {
            return;
        }
    } else if (!stream.send_all(head.data(), head.size())) {
        return;
    }
    if (plan.head_only) {
        return;
    }
    if (plan.endless_body) {
        send_endless(*plan.endless_body, stream, signals, endless_sent);
        return;
    }
    if (!plan.chunked) {
        pump_body(plan, signals,
                  [&](const char* data, std::size_t size) { return stream.send_all(data, size); });
        return;
    }
    // Each piece that pump_body writes becomes one chunk: a hex size line, the data, then CRLF.
    // 65536 bytes give "10000\r\n". Twenty-four bytes hold the 16 hex digits of any size plus
    // CRLF.
    const bool whole = pump_body(plan, signals, [&](const char* data, std::size_t size) {
        std::array<char, 24> frame{};
        char* end = std::to_chars(frame.data(), frame.data() + 16, size, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        return stream.send_all(frame.data(), static_cast<std::size_t>(end - frame.data())) &&
               stream.send_all(data, size) && stream.send_all("\r\n", 2);
    });
    // The last chunk is written only after the whole body, so a cut or stopped body ends without
    // it.
    if (whole) {
        stream.send_all("0\r\n\r\n", 5);
    }
}

// Records a request from the TLS listener. The time is taken here, after cpp-httplib has read the
// whole request.
RecordedRequest record_of(const httplib::Request& req) {
    RecordedRequest request;
    request.method = req.method;
    request.target = req.target;
    request.path = req.target.substr(0, req.target.find('?'));
    for (const auto& [name, value] : req.headers) {
        // cpp-httplib adds the socket's addresses as pseudo headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        request.headers.emplace_back(name, value);
    }
    request.range = request.header("Range");
    request.time = Clock::now();
    return request;
}

}  // namespace

void TlsConnection::watch(MirrorCore& mirror, int fd) {
    // The duplicate is watched, not fd itself. A shutdown on it still ends the TLS connection,
    // because shutdown acts on the socket, not on the descriptor.
    const int copy = fd >= 0 ? ::dup(fd) : -1;
    if (copy < 0) {
        return;
    }
    // The mirror is already stopping, so the connection is ended at once.
    if (!mirror.track_socket(copy)) {
        ::shutdown(copy, SHUT_RDWR);
        ::close(copy);
        return;
    }
    core = &mirror;
    watched_fd = copy;
}

// Runs when the connection's thread ends; the socket is untracked before its duplicate is closed.
TlsConnection::~TlsConnection() {
    if (watched_fd >= 0) {
        core->untrack_socket(watched_fd);
        ::close(watched_fd);
    }
}

MirrorCore::MirrorCore(TestMirror::Options opts) : options(opts) {
    if (options.tls) {
        // A TempDir labelled "mirror" holds the self-signed certificate and key that the SSLServer
        // loads.
        tls_folder.emplace("mirror");
        certificate = write_self_signed_certificate(tls_folder->path(), options.key,
                                                    options.certificate_name);
        server = std::make_unique<httplib::SSLServer>(certificate.certificate.c_str(),
                                                      certificate.private_key.c_str());
    } else {
        server = std::make_unique<PlainServer>(*this);
    }
    // False, for one, when the TLS server could not load its certificate or key.
    if (!server->is_valid()) {
        throw std::runtime_error("the mirror's server could not be set up");
    }
    // Every accepted connection gets its own thread, so a stalled body never holds up another
    // connection.
    server->new_task_queue = [] { return new ThreadPerConnection; };
    // Keeps cpp-httplib from closing a kept-alive connection after a small number of requests.
    server->set_keep_alive_max_count(100000);
    // cpp-httplib's TLS loop waits for a request before the mirror sees the socket.
    server->set_keep_alive_timeout(
        options.tls ? 5 : std::chrono::duration_cast<std::chrono::seconds>(IDLE_TIMEOUT).count());
    server->set_read_timeout(READ_TIMEOUT);
    server->set_write_timeout(WRITE_TIMEOUT);
    // One handler serves every path; the plan, not the route, decides the answer.
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        handle_httplib(req, res);
    });
    // Port 0 takes any free port. bind_to_port gives a bool, mapped to the port, or to -1 on
    // failure.
    const int bound = options.port == 0 ? server->bind_to_any_port("127.0.0.1")
                      : server->bind_to_port("127.0.0.1", options.port) ? options.port
                                                                        : -1;
    if (bound <= 0) {
        throw std::runtime_error("the mirror cannot listen on 127.0.0.1");
    }
    port = static_cast<std::uint16_t>(bound);
    listener = std::thread([this] { server->listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so the destructor needs it running.
    if (!wait_until([&] { return server->is_running(); })) {
        server->stop();
        listener.join();
        throw std::runtime_error("the mirror's server did not start");
    }
}

MirrorCore::~MirrorCore() {
    // Ends every stall and sleep first, so no connection thread is left waiting on Signals.
    signals.stop();
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Shutting the tracked sockets down wakes each poll and recv, so every connection thread
        // finishes and the thread pool's join returns.
        for (int fd : sockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Closes the listening socket; listen_after_bind then joins the connection threads before it
    // returns.
    server->stop();
    listener.join();
    tls_folder.reset();
}

Plan MirrorCore::normal_plan(const RecordedRequest& request, bool ignore_range) const {
    Plan plan;
    // Other methods get 405 with Allow and no body, before any file is looked up.
    if (request.method != "GET" && request.method != "HEAD") {
        plan.status = 405;
        plan.headers = {{"Allow", "GET, HEAD"}};
        return plan;
    }
    if (auto file = files.find(request.path); file != files.end()) {
        const std::uint64_t total = file->second.size();
        plan.content = file->second;
        plan.length = total;
        plan.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
        // A fault with ignore_range answers the whole file with 200 even when a Range header is
        // present.
        const RangeAnswer range =
            request.range && !ignore_range ? answer_range(*request.range, total) : RangeAnswer{};
        if (range.kind == RangeAnswer::Kind::Satisfiable) {
            plan.status = 206;
            plan.offset = range.first;
            // Example: "bytes=100-199" of 1000 bytes gives offset 100, length 100 and "bytes
            // 100-199/1000".
            plan.length = range.last - range.first + 1;
            plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) +
                                                           "-" + std::to_string(range.last) + "/" +
                                                           std::to_string(total));
        } else if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
            plan.status = 416;
            plan.length = 0;
            plan.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        }
        return plan;
    }
    // Files win over routes at the same path, though add_file and add_route keep only one of the
    // two anyway.
    if (auto route = routes.find(request.path); route != routes.end()) {
        plan.status = route->second.status;
        plan.headers = {{"Content-Type", route->second.content_type}};
        plan.headers.insert(plan.headers.end(), route->second.headers.begin(),
                            route->second.headers.end());
        plan.set_body(route->second.body);
        return plan;
    }
    // The first matching chain wins. Example: with prefix "/r", "/r/3" redirects to url("/r/2")
    // and "/r/1" to url of the target. "/r/0" and "/r/x" fall through to the next chain or to 404.
    for (const auto& chain : chains) {
        if (!request.path.starts_with(chain.prefix + "/")) {
            continue;
        }
        const auto hops =
            parse_decimal(std::string_view(request.path).substr(chain.prefix.size() + 1));
        if (!hops || *hops == 0) {
            continue;
        }
        plan.status = chain.status;
        plan.headers = {
            {"Location",
             url(*hops == 1 ? chain.target : chain.prefix + "/" + std::to_string(*hops - 1))}};
        return plan;
    }
    // 404 is the answer for any path no file, route or chain matches.
    plan.status = 404;
    plan.headers = {{"Content-Type", "text/plain"}};
    plan.set_body("not found\n");
    return plan;
}

Plan MirrorCore::plan_locked(const RecordedRequest& request) {
    std::optional<Fault> fault;
    std::mt19937_64* random = nullptr;
    // Newest rule first, and the first match wins, so a later add_fault for the same path
    // overrides an earlier one.
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        const When& when = rule->when;
        // Matches the exact path without the query and the exact Range text, where a missing
        // header matches "". A rule whose times have run down to 0 is skipped. The predicate runs
        // while the core mutex is held.
        if (rule->path != request.path || (when.times && *when.times == 0) ||
            (when.method && *when.method != request.method) ||
            (when.range && *when.range != request.range.value_or("")) ||
            (when.predicate && !when.predicate(request))) {
            continue;
        }
        if (when.times) {
            // Counts down in the rule itself, so a rule with times 2 applies to two matching
            // requests, after which older rules or the normal answer apply.
            --*rule->when.times;
        }
        fault = rule->fault;
        // Points into rules and is used below, still under the same lock, so nothing changes rules
        // meanwhile.
        random = &rule->random;
        break;
    }

    Plan plan = normal_plan(request, fault && fault->ignore_range);
    plan.head_only = request.method == "HEAD";
    if (fault) {
        if (fault->status) {
            plan.status = *fault->status;
            // Outside 2xx the file's range headers and body are dropped: a 503 on a file sends no
            // body. A fault body set next still takes effect.
            if (plan.status < 200 || plan.status > 299) {
                plan.change_header(header_removed("Accept-Ranges"));
                plan.change_header(header_removed("Content-Range"));
                plan.set_body("");
            }
        }
        if (fault->body) {
            plan.set_body(*fault->body);
        }
        plan.reason = fault->reason.value_or("");
        plan.stall_before_head = fault->stall_before_head;
        plan.stall_after_head = fault->stall_after_head;
        plan.body_stall = fault->body_stall;
        plan.cut_after = fault->cut_after;
        if (fault->random_cut) {
            // The cut lands anywhere from 0 to max bytes, both ends included. A draw past the
            // body's length is clamped by pump_body, and no cut is counted.
            const std::uint64_t max =
                fault->random_cut->max_bytes > 0 ? fault->random_cut->max_bytes : plan.length;
            plan.cut_after = std::uniform_int_distribution<std::uint64_t>(0, max)(*random);
        }
        plan.trickle = fault->trickle;
        plan.rate_bytes_per_sec = fault->rate_bytes_per_sec;
        plan.raw_response = fault->raw_response;
        plan.head_trickle = fault->head_trickle;
        plan.endless_body = fault->endless_body;
        plan.chunked = fault->chunked;
    }
    // The length header is added after any fault body is set, so it matches the body. Chunked
    // plans get Transfer-Encoding instead, and endless bodies get neither.
    if (plan.chunked) {
        plan.headers.emplace_back("Transfer-Encoding", "chunked");
    } else if (!plan.endless_body) {
        plan.headers.emplace_back("Content-Length", std::to_string(plan.length));
    }
    // Fault header changes come last, so they can replace or remove even Content-Length.
    // needs_raw_writer then routes that plan to the raw writer.
    if (fault) {
        for (const auto& change : fault->headers) {
            plan.change_header(change);
        }
    }
    plan.raw = needs_raw_writer(plan, request);
    return plan;
}

void MirrorCore::serve_plain_connection(
    int fd, const std::function<bool(ConnectionStream&)>& process_request) {
    // A socket accepted while the mirror stops is only shut down and closed.
    if (track_socket(fd)) {
        const std::uint64_t connection = next_connection++;
        ConnectionStream stream(fd);
        // One pass per request head. The loop ends when the peer closes or idles, the mirror
        // stops, or an answer ends the connection.
        while (const auto head_length = stream.read_head()) {
            auto request = parse_head(stream.buffered(*head_length));
            if (!request) {
                // An unparsable head gets a 400 and the connection is closed.
                static constexpr std::string_view bad =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                stream.send_all(bad.data(), bad.size());
                break;
            }
            request->time = Clock::now();
            request->connection = connection;
            // Shared, because cpp-httplib's content provider keeps the plan after this pass
            // returns.
            auto plan = std::make_shared<Plan>(plan_and_record(*request));
            if (plan->raw) {
                stream.consume(*head_length);
                write_raw(*plan, stream, signals, endless_sent);
                // A raw answer always ends the connection.
                break;
            }
            // handle_httplib on this same thread takes the plan from here, while process_request
            // reads the head again from the stream's buffer.
            t_current_plan = plan;
            const bool keep = process_request(stream);
            // Clears a plan the handler never took, when cpp-httplib answered the request itself,
            // so the next request cannot pick it up.
            t_current_plan.reset();
            if (!keep) {
                break;
            }
        }
        // Untracked before the close, so backlog never looks up a descriptor number that was
        // closed and handed out again.
        untrack_socket(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void MirrorCore::handle_httplib(const httplib::Request& req, httplib::Response& res) {
    // An empty plan means the request came through the TLS listener.
    std::shared_ptr<Plan> plan = std::move(t_current_plan);
    if (!plan) {
        // The TLS listener: cpp-httplib runs the connection, the mirror only sees its requests.
        TlsConnection& connection = t_tls_connection;
        // The first request on this thread numbers the connection and starts watching its socket.
        if (connection.id == 0) {
            connection.id = next_connection++;
            if (req.ssl != nullptr) {
                connection.watch(*this, SSL_get_fd(req.ssl));
            }
        }
        RecordedRequest request = record_of(req);
        request.connection = connection.id;
        plan = std::make_shared<Plan>(plan_and_record(request));
        // On TLS, cpp-httplib owns the socket, so a plan that needs the raw writer is answered
        // with 500 and a note on stderr.
        if (plan->raw) {
            std::fprintf(stderr, "test mirror: this fault needs the plain listener (%s %s)\n",
                         req.method.c_str(), req.target.c_str());
            res.status = 500;
            res.set_content("fault not available over TLS\n", "text/plain");
            return;
        }
    }
    // The plan has answered the Range header already; left in place, cpp-httplib would cut the
    // body a second time and add its own Content-Range.
    const_cast<httplib::Request&>(req).ranges.clear();
    serve_with_httplib(plan, res);
}

void MirrorCore::serve_with_httplib(const std::shared_ptr<Plan>& plan, httplib::Response& res) {
    // A stop during the stall gives a 503 with no body.
    if (!signals.stall(plan->stall_before_head)) {
        res.status = 503;
        return;
    }
    res.status = plan->status;
    std::string content_type;
    // Content-Type goes to the content provider, and Content-Length is left for cpp-httplib to
    // write from the length. needs_raw_writer made sure it equals the plan's.
    for (const auto& [name, value] : plan->headers) {
        if (iequals(name, "Content-Type")) {
            content_type = value;
        } else if (!iequals(name, "Content-Length")) {
            res.set_header(name, value);
        }
    }
    // An empty body needs no provider; Content-Type, when given, is still sent as a header.
    if (plan->length == 0) {
        if (!content_type.empty()) {
            res.set_header("Content-Type", content_type);
        }
        return;
    }
    res.set_content_provider(
        plan->length, content_type,
        // The pump sends the whole body in one call, so cpp-httplib calls this once, at offset 0.
        [this, plan](size_t /*offset*/, size_t /*length*/, httplib::DataSink& sink) {
            // When the pump returns false, cpp-httplib treats the body as failed and does not keep
            // the connection.
            return pump_body(*plan, signals, sink.write);
        });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

TestMirror::TestMirror() : TestMirror(Options{}) {}

TestMirror::TestMirror(Options options) : core_(std::make_unique<detail::MirrorCore>(options)) {}

TestMirror::~TestMirror() = default;

std::uint16_t TestMirror::port() const {
    return core_->port;
}

bool TestMirror::tls() const {
    return core_->options.tls;
}

std::string TestMirror::url(std::string_view path) const {
    return core_->url(path);
}

// Empty for a plain mirror, whose certificate files were never written.
std::filesystem::path TestMirror::certificate_path() const {
    return core_->certificate.certificate;
}

void TestMirror::add_file(std::string path, FileContent content) {
    std::lock_guard lock(core_->mutex);
    // A path holds either a file or a route; adding one removes the other.
    core_->routes.erase(path);
    core_->files.insert_or_assign(std::move(path), std::move(content));
}

void TestMirror::add_route(std::string path, Route route) {
    std::lock_guard lock(core_->mutex);
    core_->files.erase(path);
    core_->routes.insert_or_assign(std::move(path), std::move(route));
}

void TestMirror::add_redirect_chain(std::string prefix, std::string target_path, int status) {
    std::lock_guard lock(core_->mutex);
    // Chains are kept in the order added, and the first one whose prefix matches answers.
    core_->chains.push_back({std::move(prefix), std::move(target_path), status});
}

void TestMirror::add_fault(std::string path, Fault fault, When when) {
    std::lock_guard lock(core_->mutex);
    // Only random cuts use the generator; every other rule is seeded with 0.
    const std::uint64_t seed = fault.random_cut ? fault.random_cut->seed : 0;
    core_->rules.push_back(
        {std::move(path), std::move(fault), std::move(when), std::mt19937_64(seed)});
}

void TestMirror::clear_faults() {
    std::lock_guard lock(core_->mutex);
    core_->rules.clear();
}

// unsent adds the send queues of the mirror's own ends. unread adds the receive queues of the
// client's ends, found in the same table by swapping local and peer, since the client runs on this
// host.
TestMirror::Backlog TestMirror::backlog() const {
    std::vector<TcpEnds> connections;
    {
        // Under the lock, so that no descriptor is closed and handed out again meanwhile.
        std::lock_guard lock(core_->mutex);
        // A TLS socket is tracked through its duplicate, which has the same addresses as the
        // original.
        for (int fd : core_->sockets) {
            auto local = proc_net_address(fd, false);
            auto peer = proc_net_address(fd, true);
            if (local && peer) {
                connections.push_back({std::move(*local), std::move(*peer)});
            }
        }
    }
    const auto queues = tcp_queues();
    if (!queues) {
        // Throws where /proc/net/tcp does not exist, as on hosts other than Linux.
        throw std::runtime_error("test mirror: /proc/net/tcp cannot be read");
    }
    Backlog backlog;
    for (const auto& c : connections) {
        if (auto mine = queues->find(c.local + ' ' + c.peer); mine != queues->end()) {
            backlog.unsent += mine->second.first;
        }
        if (auto theirs = queues->find(c.peer + ' ' + c.local); theirs != queues->end()) {
            backlog.unread += theirs->second.second;
        }
    }
    return backlog;
}

bool TestMirror::wait_until_read(std::chrono::milliseconds timeout) const {
    // True once every byte the mirror has written is out of its send queue and taken out of the
    // client's receive queue. An exception from backlog passes through.
    return wait_until(
        [&] {
            const Backlog b = backlog();
            return b.unsent == 0 && b.unread == 0;
        },
        timeout);
}

std::uint64_t TestMirror::endless_bytes_sent() const {
    return core_->endless_sent.load();
}

void TestMirror::release_stalls() {
    // Ends only the stalls already running; a stall that begins later waits its full length.
    core_->signals.release();
}

std::vector<RecordedRequest> TestMirror::requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->records;
}

// Compares the recorded path, which has no query, with the argument exactly.
std::vector<RecordedRequest> TestMirror::requests_for(std::string_view path) const {
    std::lock_guard lock(core_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : core_->records) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

// wait_for_requests counts from the records that remain after this.
void TestMirror::clear_requests() {
    std::lock_guard lock(core_->mutex);
    core_->records.clear();
}

std::size_t TestMirror::stalls_reached() const {
    return core_->signals.stalls_reached();
}

std::size_t TestMirror::cuts_reached() const {
    return core_->signals.cuts_reached();
}

bool TestMirror::wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) const {
    return core_->signals.wait_for_stalls(count, timeout);
}

bool TestMirror::wait_for_cuts(std::size_t count, std::chrono::milliseconds timeout) const {
    return core_->signals.wait_for_cuts(count, timeout);
}

bool TestMirror::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    // Counts every recorded request, those recorded before the call included; plan_and_record
    // wakes this wait.
    return core_->records_cv.wait_for(lock, timeout,
                                      [&] { return core_->records.size() >= count; });
}

}  // namespace zelvora::test
