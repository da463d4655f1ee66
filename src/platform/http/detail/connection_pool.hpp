#pragma once
// Idle curl transfers of one client, kept for their open connections. Private to the HTTP
// client: it carries curl types.
//
// Supports:
//  - handing out an idle transfer whose last connection went to the same origin (the most
//    recently used first), else a fresh one;
//  - keeping a connection only while its socket is quiet (nothing to read, not closed by the
//    peer), looked at when it comes back and again before it is handed out: bytes that no
//    request asked for would be read as the answer to the next one;
//  - at most `IDLE_SLOTS` idle transfers; the oldest is dropped, with its connection.
// Does not:
//  - share one curl connection cache between threads: libcurl's shared connection cache is not
//    safe with transfers on several threads at once, so each idle transfer keeps one connection
//    in its own multi handle;
//  - notice stray bytes that arrive after its last look: the client never gives back a
//    connection that may still carry some (an answer to HEAD, an answer not read to its end).
#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zelvora::platform::http::detail {

// Idle transfers kept for their connections.
inline constexpr size_t IDLE_SLOTS = 8;

// An idle transfer handle with its own multi handle, whose connection cache keeps the connection
// of the last request for the next one to the same origin.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;
    // The kept connection's socket, owned by curl; valid while the slot is idle, as nothing
    // drives its multi handle then.
    curl_socket_t socket = CURL_SOCKET_BAD;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }
};

class ConnectionPool {
  public:
    ConnectionPool() = default;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // None when curl cannot make the handles.
    std::unique_ptr<Slot> acquire(const std::string& origin);
    // Takes a slot whose answer was read to its end, reset, with its connection left open and
    // `socket` set; drops it, closing the connection, when the socket is not quiet.
    void release(std::unique_ptr<Slot> slot);
    // Drops every idle slot, closing their connections.
    void clear();

  private:
    std::mutex mutex_;
    std::deque<std::unique_ptr<Slot>> idle_;
};

}  // namespace zelvora::platform::http::detail
