#pragma once
// Small servers on raw sockets for what the test mirror is not: an address that refuses every
// connection, one that never answers a connection attempt, an HTTP proxy that tunnels CONNECT
// requests, and a kept-alive file server that writes stray bytes after its answers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mirror_content.hpp"

namespace zelvora::test {

// A port on 127.0.0.1 that is bound but not listening: every connection is refused at once, and
// no other server (of a test running beside this one) can take the port while this object lives,
// as it could take the port of a server that was stopped.
class RefusedAddress {
  public:
    RefusedAddress();
    ~RefusedAddress();
    RefusedAddress(const RefusedAddress&) = delete;
    RefusedAddress& operator=(const RefusedAddress&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/path".
    std::string url(const std::string& path) const;

  private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose listen queue is full from the start: the kernel drops every further
// connection attempt (the SYN goes unanswered), so a client waits until its own connect time-out.
class UnansweredAddress {
  public:
    UnansweredAddress();
    ~UnansweredAddress();
    UnansweredAddress(const UnansweredAddress&) = delete;
    UnansweredAddress& operator=(const UnansweredAddress&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/path".
    std::string url(const std::string& path) const;

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// An HTTP proxy on 127.0.0.1 that answers "CONNECT host:port" with a tunnel and refuses every
// other request with 405. Records the target of every CONNECT.
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:PORT".
    std::string url() const;
    std::vector<std::string> connect_targets() const;

  private:
    void accept_loop();
    void serve(int client);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<int> sockets_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A kept-alive HTTP/1.1 server of one file that writes bytes after its answers on the connection
// it keeps open, as faulty servers do: the body after the head of a HEAD answer, or a forged
// answer that reaches the client only after it has taken the answer before it. cpp-httplib
// writes every answer correctly, so the test mirror cannot do this.
//
// Every path serves the file: GET whole (200) or a range "bytes=A-B" / "bytes=A-" (206), HEAD
// the head of the whole answer; except "/moved", which redirects to "/file" with a 302 whose body
// is longer than one read of a client.
class KeptAliveServer {
  public:
    // Bytes written on a connection after each answer to `method` for `path`: when the next
    // request on that connection has arrived, just before its own answer, or at `flush_held`.
    struct HeldBytes {
        std::string method;
        std::string path;
        std::string bytes;
    };
    struct Options {
        FileContent file;
        // A HEAD answered like GET: the body (the file's, or the redirect's) follows the head.
        bool head_sends_body = false;
        std::optional<HeldBytes> held{};
    };
    struct Request {
        std::string method;
        std::string path;
        std::string range;
        std::uint64_t connection = 0;  // same number: same connection
    };

    explicit KeptAliveServer(Options options);
    ~KeptAliveServer();
    KeptAliveServer(const KeptAliveServer&) = delete;
    KeptAliveServer& operator=(const KeptAliveServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/path".
    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;
    // Writes the held bytes of every connection now; true once the client's side has received
    // all of them, false after the time-out.
    bool flush_held(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    struct Connection {
        int fd = -1;
        std::uint64_t id = 0;
        std::string held;
    };
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    // Under mutex_.
    bool write_held(Connection& connection);

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t accepted_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zelvora::test
