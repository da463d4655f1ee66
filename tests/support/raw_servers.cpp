#include "support/raw_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace zelvora::testing {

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

}  // namespace zelvora::testing
