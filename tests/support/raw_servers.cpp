#include "support/raw_servers.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "support/wait_until.hpp"

namespace zelvora::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A socket bound to an ephemeral port of 127.0.0.1, listening unless `backlog` is none.
int bind_loopback(std::optional<int> backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog && ::listen(fd, *backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int listen_on_loopback(int backlog, std::uint16_t& port) {
    return bind_loopback(backlog, port);
}

int connect_to(std::uint16_t port, bool wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        (wait || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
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

// Copies both ways until either side closes.
void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) {
                return;
            }
        }
    }
}

}  // namespace

RefusedAddress::RefusedAddress() : socket_(bind_loopback(std::nullopt, port_)) {}

RefusedAddress::~RefusedAddress() {
    ::close(socket_);
}

std::string RefusedAddress::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

UnansweredAddress::UnansweredAddress() {
    listener_ = listen_on_loopback(0, port_);
    // A backlog of 0 holds one connection that is never accepted; once it is full the kernel
    // drops new SYNs. A few extra attempts make sure the queue is full before the test starts.
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_to(port_, false);
        if (fd >= 0) {
            fillers_.push_back(fd);
        }
    }
    // The first filler's handshake completes at once on loopback; wait for it so that the queue
    // is full when the constructor returns.
    if (!fillers_.empty()) {
        pollfd p{fillers_.front(), POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
    }
}

UnansweredAddress::~UnansweredAddress() {
    for (int fd : fillers_) {
        ::close(fd);
    }
    ::close(listener_);
}

std::string UnansweredAddress::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

ConnectProxy::ConnectProxy() {
    listener_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : sockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) {
        t.join();
    }
    ::close(listener_);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::connect_targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(client);
            return;
        }
        sockets_.push_back(client);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    std::string head;
    char c;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::recv(client, &c, 1, 0) == 1) {
        head.push_back(c);
    }
    int upstream = -1;
    const std::string verb = "CONNECT ";
    if (head.starts_with(verb) && head.ends_with("\r\n\r\n")) {
        const std::string target =
            head.substr(verb.size(), head.find(' ', verb.size()) - verb.size());
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        const auto colon = target.rfind(':');
        const std::string host = target.substr(0, colon);
        const int port = colon == std::string::npos ? 0 : std::stoi(target.substr(colon + 1));
        if (host == "127.0.0.1" && port > 0 && port < 65536) {
            upstream = connect_to(static_cast<std::uint16_t>(port), true);
        }
    }
    if (upstream >= 0) {
        static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        {
            std::lock_guard lock(mutex_);
            sockets_.push_back(upstream);
        }
        if (send_all(client, ok.data(), ok.size())) {
            relay(client, upstream);
        }
    } else {
        static constexpr std::string_view refused =
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(client, refused.data(), refused.size());
    }
    std::lock_guard lock(mutex_);
    for (int fd : {client, upstream}) {
        if (fd >= 0) {
            std::erase(sockets_, fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
}

namespace {

constexpr std::string_view MOVED_PATH = "/moved";
// Longer than one read of a client, so that a client which ignores the rest finds it later.
const std::string MOVED_BODY(300 * 1024, 'm');

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// First and last byte of "bytes=A-B" or "bytes=A-" inside a file of `size` bytes, or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view range,
                                                                  std::uint64_t size) {
    constexpr std::string_view UNIT = "bytes=";
    const auto dash = range.find('-');
    if (!range.starts_with(UNIT) || dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first = number(range.substr(UNIT.size(), dash - UNIT.size()));
    const std::string_view last_text = range.substr(dash + 1);
    const auto last = last_text.empty() ? std::optional(size - 1) : number(last_text);
    if (!first || !last || *first > *last || *first >= size) {
        return std::nullopt;
    }
    return std::pair(*first, std::min(*last, size - 1));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

KeptAliveServer::KeptAliveServer(Options options) : options_(std::move(options)) {
    listener_ = listen_on_loopback(16, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

KeptAliveServer::~KeptAliveServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const auto& c : connections_) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) {
        t.join();
    }
    ::close(listener_);
}

std::string KeptAliveServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<KeptAliveServer::Request> KeptAliveServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool KeptAliveServer::write_held(Connection& connection) {
    const std::string held = std::move(connection.held);
    connection.held.clear();
    return send_all(connection.fd, held.data(), held.size());
}

bool KeptAliveServer::flush_held(std::chrono::milliseconds timeout) {
    // Under the lock, so that no connection closes and its descriptor is reused meanwhile.
    std::lock_guard lock(mutex_);
    std::vector<int> written;
    for (const auto& c : connections_) {
        if (!c->held.empty()) {
            if (!write_held(*c)) {
                return false;
            }
            written.push_back(c->fd);
        }
    }
    // Nothing left to send or to acknowledge: the bytes are in the client's receive queue.
    return wait_until(
        [&] {
            return std::all_of(written.begin(), written.end(), [](int fd) {
                int queued = 0;
                return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
            });
        },
        timeout);
}

void KeptAliveServer::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(client);
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = client;
        connection->id = ++accepted_;
        connections_.push_back(connection);
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

void KeptAliveServer::serve(std::shared_ptr<Connection> connection) {
    const int fd = connection->fd;
    const FileContent& file = options_.file;
    std::string input;
    char piece[4096];
    for (bool open = true; open;) {
        std::size_t end = input.find("\r\n\r\n");
        while (end == std::string::npos) {
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0) {
                break;
            }
            input.append(piece, static_cast<std::size_t>(n));
            end = input.find("\r\n\r\n");
        }
        if (end == std::string::npos) {
            break;
        }
        const std::string head = input.substr(0, end + 2);
        input.erase(0, end + 4);

        Request request;
        request.connection = connection->id;
        const auto first_blank = head.find(' ');
        const auto second_blank = head.find(' ', first_blank + 1);
        request.method = head.substr(0, first_blank);
        request.path = head.substr(first_blank + 1, second_blank - first_blank - 1);
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next - at - 2);
            if (lower(line).starts_with("range:")) {
                request.range = line.substr(line.find_first_not_of(' ', 6));
            }
            at = next;
        }
        const bool head_only = request.method == "HEAD";

        std::string answer;
        std::uint64_t first = 0;
        std::uint64_t length = file.size();
        std::string body;
        if (request.path == MOVED_PATH) {
            answer = "HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: " +
                     std::to_string(MOVED_BODY.size()) + "\r\n\r\n";
            body = MOVED_BODY;
        } else if (const auto range = byte_range(request.range, file.size())) {
            first = range->first;
            length = range->second - range->first + 1;
            answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                     std::to_string(range->first) + "-" + std::to_string(range->second) + "/" +
                     std::to_string(file.size()) + "\r\n";
        } else {
            answer = "HTTP/1.1 200 OK\r\n";
        }
        if (request.path != MOVED_PATH) {
            answer +=
                "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: " +
                std::to_string(length) + "\r\n\r\n";
        }

        const auto& held = options_.held;
        const bool holds_after =
            held && held->method == request.method && held->path == request.path;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            open = write_held(*connection);
        }
        // An answer that leaves bytes held is written under the lock, and its bytes are held
        // before the lock is let go: a flush_held() after the client has read the answer then
        // always finds them.
        std::unique_lock answering(mutex_, std::defer_lock);
        if (holds_after) {
            answering.lock();
        }
        open = open && send_all(fd, answer.data(), answer.size());
        if (!head_only || options_.head_sends_body) {
            if (!body.empty()) {
                open = open && send_all(fd, body.data(), body.size());
            } else {
                std::string out;
                for (std::uint64_t at = first; open && at < first + length; at += out.size()) {
                    out = file.slice(at, std::min<std::uint64_t>(64 * 1024, first + length - at));
                    open = send_all(fd, out.data(), out.size());
                }
            }
        }
        if (open && holds_after) {
            connection->held = held->bytes;
        }
    }
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace zelvora::test
