#pragma once
// One request's curl transfer, driven by the thread that waits for it. Private to the HTTP
// client: it carries curl types.
//
// Supports:
//  - reading the response head from curl's header lines: interim 1xx heads are skipped, the
//    heads of followed redirects are replaced by the next one, folded header lines are joined,
//    trailers after the body are ignored;
//  - ending the transfer at a head whose Content-Length headers do not say one length: libcurl
//    takes the last of them and reads a value up to its first non-digit, so the body it frames
//    would not be the one the head announces;
//  - collecting the body into one piece at a time, pausing curl while a full piece waits for
//    the caller, so a fast sender cannot make the buffer grow without bound;
//  - being woken from `curl_multi_poll` from any thread, also after the transfer has gone.
// Does not:
//  - decide when to wait or for how long, or look at cancellation: the client does;
//  - decode transfer or content codings beyond what curl does by itself.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/detail/connection_pool.hpp"
#include "platform/http/error.hpp"
#include "platform/waker.hpp"

namespace zelvora::platform::http::detail {

// Wakes the thread in curl_multi_poll; safe to call after the transfer has gone.
class MultiWaker final : public Waker {
  public:
    explicit MultiWaker(CURLM* multi) : multi_(multi) {}
    void wake() override;
    void detach();

  private:
    std::mutex mutex_;
    CURLM* multi_;
};

struct Transfer {
    // Shares ownership of the whole client, so that the share handle the easy handle uses
    // outlives the transfer.
    std::shared_ptr<ConnectionPool> pool;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<MultiWaker> waker;
    curl_slist* header_list = nullptr;
    bool attached = false;
    // False where bytes may follow the answer at any time (the body a faulty server sends after a
    // HEAD answer): such a connection is closed instead of serving another request.
    bool connection_reusable = true;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::chrono::milliseconds read_timeout{0};
    std::string request_url;

    // The head of the response being received (each redirect starts a new one).
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    bool location_seen = false;
    // A Content-Length header written with blanks before its colon, which libcurl does not read.
    bool length_name_malformed = false;
    // The body length the head announces; none without Content-Length or with Transfer-Encoding.
    std::optional<uint64_t> content_length;
    // Set when the head's framing ended the transfer.
    std::optional<Error> framing_error;
    bool head_ready = false;
    // The blank line of the head being received has arrived (redirects and the final head).
    bool head_complete = false;
    std::optional<std::string> redirect_from;
    // Set when a request goes out (each redirect sends one), so that connecting does not count.
    std::optional<Clock::time_point> head_deadline;
    std::string url;

    // Body.
    std::vector<uint8_t> buffer;
    bool handed_out = false;
    bool paused = false;
    bool done = false;
    // The caller has been told of the body's end: nothing of the answer is left on the connection.
    bool body_ended = false;
    CURLcode result = CURLE_OK;
    std::optional<Error> failure;
    std::optional<Clock::time_point> read_deadline;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer() { release_slot(); }

    // Gives the slot back as soon as the transfer is over: an answer read to its end leaves its
    // connection to the next request; any other slot is dropped, which closes its connection
    // (curl closes the connection of a transfer removed unfinished at once).
    void release_slot();
    void perform();
    void poll(Clock::time_point deadline);
    std::string current_url() const;
    std::string detail() const;
    Error head_failure() const;

    // False ends the transfer.
    [[nodiscard]] bool on_header_line(std::string_view line);
    size_t on_body(const char* data, size_t len);

    static int prereq_callback(void* user, char*, char*, int, int);
    static size_t header_callback(char* data, size_t size, size_t n, void* user);
    static size_t write_callback(char* data, size_t size, size_t n, void* user);
};

}  // namespace zelvora::platform::http::detail
