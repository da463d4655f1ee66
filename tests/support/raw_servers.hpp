#pragma once
// Small servers on raw sockets for what the test mirror is not: an address that refuses every
// connection, one that never answers a connection attempt, and an HTTP proxy that tunnels CONNECT
// requests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvora::testing {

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

}  // namespace zelvora::testing
