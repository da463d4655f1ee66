#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace zelvora::platform::http {

namespace {

// Large reads keep the per-byte cost of curl's receive loop low on fast links.
constexpr long CURL_READ_SIZE = 128 * 1024;
// A piece holds at most this much plus one read of curl; beyond it the transfer is paused until
// the caller has taken the piece, so a fast sender cannot make the buffer grow without bound.
constexpr size_t PIECE_LIMIT = 256 * 1024;
// Idle transfers kept for their connections.
constexpr size_t IDLE_SLOTS = 8;

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool curl_ready() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct UrlHandle {
    CURLU* u = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(u); }

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct ParsedUrl {
    std::string url;  // normalised
    std::string scheme;
    std::string host;
    std::string origin;  // scheme://host:port, the key of the idle connections
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
    UrlHandle h;
    if (h.u == nullptr) {
        return std::nullopt;
    }
    std::string s(text);
    if (curl_url_set(h.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    ParsedUrl p;
    p.scheme = ascii_lower(h.get(CURLUPART_SCHEME).value_or(""));
    if (auto host = h.get(CURLUPART_HOST)) {
        p.host = ascii_lower(*host);
        if (p.host != *host && curl_url_set(h.u, CURLUPART_HOST, p.host.c_str(), 0) != CURLUE_OK) {
            return std::nullopt;
        }
    }
    auto url = h.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!url) {
        return std::nullopt;
    }
    p.url = std::move(*url);
    auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    p.origin = fmt::format("{}://{}:{}", p.scheme, p.host, port);
    return p;
}

// Escapes what a terminal or a log line should not see raw.
std::string escape_reason(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += char(c);
                } else {
                    out += fmt::format("\\x{:02x}", c);
                }
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxies

ProxyConfig proxies_from_env(const EnvLookup& getenv) {
    if (getenv("REQUEST_METHOD").has_value()) {
        return {};
    }
    auto first_set = [&](const char* upper, const char* lower) -> std::string {
        for (const char* name : {upper, lower}) {
            if (auto v = getenv(name); v && !v->empty()) {
                return *v;
            }
        }
        return {};
    };
    ProxyConfig c;
    std::string all = first_set("ALL_PROXY", "all_proxy");
    c.http = first_set("HTTP_PROXY", "http_proxy");
    if (c.http.empty()) {
        c.http = all;
    }
    c.https = first_set("HTTPS_PROXY", "https_proxy");
    if (c.https.empty()) {
        c.https = all;
    }
    c.no_proxy = first_set("NO_PROXY", "no_proxy");
    return c;
}

ProxyConfig proxies_from_process_env() {
    return proxies_from_env([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) {
            return std::nullopt;
        }
        return std::string(v);
    });
}

// ---------------------------------------------------------------------------------------------
// Errors

std::optional<std::string_view> standard_reason_phrase(long code) {
    static constexpr std::pair<long, std::string_view> PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = std::lower_bound(std::begin(PHRASES), std::end(PHRASES), code,
                               [](const auto& p, long c) { return p.first < c; });
    if (it == std::end(PHRASES) || it->first != code) {
        return std::nullopt;
    }
    return it->second;
}

std::string displayed_reason_phrase(long code, std::string_view server_reason) {
    auto standard = standard_reason_phrase(code);
    if (!server_reason.empty() && server_reason != standard) {
        return escape_reason(server_reason);
    }
    return std::string(standard.value_or("<unknown status code>"));
}

Error::Error(ErrorKind kind, std::optional<std::string> url, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {
    if (url) {
        url_ = url_without_userinfo(*url);
    }
}

Error Error::builder(std::optional<std::string> url) {
    return Error(ErrorKind::Builder, std::move(url), {});
}
Error Error::request(std::string url, std::string detail) {
    return Error(ErrorKind::Request, std::move(url), std::move(detail));
}
Error Error::redirect(std::string url, std::string detail) {
    return Error(ErrorKind::Redirect, std::move(url), std::move(detail));
}
Error Error::status(long code, std::string_view server_reason, std::string url) {
    Error e(ErrorKind::Status, std::move(url), {});
    e.status_ = code;
    e.reason_ = displayed_reason_phrase(code, server_reason);
    return e;
}
Error Error::body(std::string detail) {
    return Error(ErrorKind::Body, std::nullopt, std::move(detail));
}
Error Error::body_too_large(uint64_t limit_bytes) {
    Error e(ErrorKind::Body, std::nullopt, fmt::format("body above {} bytes", limit_bytes));
    e.body_limit_ = limit_bytes;
    return e;
}
Error Error::cancelled() {
    return Error(ErrorKind::Cancelled, std::nullopt, {});
}

std::string Error::text() const {
    const std::string url = url_.value_or("");
    switch (kind_) {
        case ErrorKind::Builder:
            return url_ ? fmt::format("builder error for url ({})", url) : "builder error";
        case ErrorKind::Request:
            return fmt::format("error sending request for url ({})", url);
        case ErrorKind::Redirect:
            return fmt::format("error following redirect for url ({})", url);
        case ErrorKind::Status:
            return fmt::format("HTTP status {} error ({} {}) for url ({})",
                               status_ >= 500 ? "server" : "client", status_, reason_, url);
        case ErrorKind::Body:
            if (body_limit_) {
                constexpr uint64_t MIB = 1024 * 1024;
                const std::string limit = *body_limit_ % MIB == 0
                                              ? fmt::format("{} MiB", *body_limit_ / MIB)
                                              : fmt::format("{} bytes", *body_limit_);
                return fmt::format("error decoding response body: the body exceeds the limit of {}",
                                   limit);
            }
            return "error decoding response body";
        case ErrorKind::Cancelled:
            return "request cancelled";
    }
    return "builder error";
}

std::string url_without_userinfo(std::string_view url) {
    // Done on the text rather than through a parser, so that a URL that does not parse is
    // cleaned as well: the user-info is whatever ends with the last "@" of the authority.
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    const size_t authority = scheme_end + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}

std::optional<std::string> normalize_url(std::string_view url) {
    auto p = parse_url(url);
    if (!p) {
        return std::nullopt;
    }
    return std::move(p->url);
}

// ---------------------------------------------------------------------------------------------
// Transfers

namespace detail {

// An idle transfer handle with its own multi handle, whose connection cache keeps the connection
// of the last request for the next one to the same origin.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;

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

// Wakes the thread in curl_multi_poll; safe to call after the transfer has gone.
class MultiWaker final : public Waker {
  public:
    explicit MultiWaker(CURLM* multi) : multi_(multi) {}
    void wake() override {
        std::lock_guard lock(mutex_);
        if (multi_ != nullptr) {
            curl_multi_wakeup(multi_);
        }
    }
    void detach() {
        std::lock_guard lock(mutex_);
        multi_ = nullptr;
    }

  private:
    std::mutex mutex_;
    CURLM* multi_;
};

// The process's connection cache is not one curl share: libcurl's shared connection cache is
// not safe with transfers on several threads at once. Connections are kept instead in the multi
// handles of idle slots, one pool per client; DNS and TLS sessions are shared through the share
// handle, which is safe with its lock callbacks.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
    ClientConfig config;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::deque<std::unique_ptr<Slot>> idle;

    ClientCore() = default;
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;
    ~ClientCore() {
        idle.clear();
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    std::unique_ptr<Slot> acquire(const std::string& origin);
    void release(std::unique_ptr<Slot> slot);
    std::expected<Response, Error> send(const Request& request, const CancellationToken* token);
};

struct Transfer {
    std::shared_ptr<ClientCore> core;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<MultiWaker> waker;
    curl_slist* header_list = nullptr;
    bool attached = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::chrono::milliseconds read_timeout{0};
    std::string request_url;

    // The head of the response being received (each redirect starts a new one).
    long status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    bool location_seen = false;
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
    CURLcode result = CURLE_OK;
    std::optional<Error> failure;
    std::optional<Clock::time_point> read_deadline;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    ~Transfer() { release_slot(); }

    // Gives the slot back as soon as the transfer is over: a transfer that ended well leaves its
    // connection to the next request; one that did not is removed unfinished, which makes curl
    // close its connection.
    void release_slot() {
        if (!slot) {
            return;
        }
        const bool reusable = done && result == CURLE_OK && !failure;
        if (attached) {
            curl_multi_remove_handle(slot->multi, slot->easy);
            attached = false;
        }
        if (waker) {
            waker->detach();
        }
        curl_easy_reset(slot->easy);
        curl_slist_free_all(header_list);
        header_list = nullptr;
        if (reusable) {
            core->release(std::move(slot));
        }
        slot.reset();
    }

    void perform() {
        int running = 0;
        curl_multi_perform(slot->multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
            if (m->msg == CURLMSG_DONE) {
                done = true;
                result = m->data.result;
            }
        }
    }

    void poll(Clock::time_point deadline) {
        auto now = Clock::now();
        long long ms = 0;
        if (deadline > now) {
            ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        }
        curl_multi_poll(slot->multi, nullptr, 0, int(std::min<long long>(ms, INT_MAX)), nullptr);
    }

    std::string current_url() const {
        char* u = nullptr;
        if (curl_easy_getinfo(slot->easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u && *u) {
            if (auto n = normalize_url(u)) {
                return *n;
            }
        }
        return request_url;
    }

    std::string detail() const {
        return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    }

    Error head_failure() const {
        switch (result) {
            case CURLE_TOO_MANY_REDIRECTS:
                return Error::redirect(redirect_from.value_or(current_url()), detail());
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                if (redirect_from) {
                    return Error::redirect(*redirect_from, detail());
                }
                break;
            default:
                break;
        }
        return Error::request(current_url(), detail());
    }

    void on_header_line(std::string_view line) {
        if (head_ready) {
            return;  // trailers of a chunked body
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            head_complete = false;
            status = 0;
            reason.clear();
            headers.clear();
            location_seen = false;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                auto code_end = std::min(rest.find(' '), rest.size());
                std::from_chars(rest.data(), rest.data() + code_end, status);
                if (code_end < rest.size()) {
                    reason = std::string(rest.substr(code_end + 1));
                }
            }
            return;
        }
        if (line.empty()) {
            head_complete = status >= 200;
            if (status >= 100 && status < 200) {
                return;  // an interim response; the real one follows
            }
            if (status >= 300 && status < 400 && location_seen) {
                // curl follows this one; a failure to do so is reported against this URL.
                redirect_from = current_url();
                return;
            }
            head_ready = true;
            return;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            auto& v = headers.back().second;
            v += ' ';
            v += trim_blanks(line);
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        std::string name(trim_blanks(line.substr(0, colon)));
        std::string value(trim_blanks(line.substr(colon + 1)));
        if (ascii_iequals(name, "location") && !value.empty()) {
            location_seen = true;
        }
        headers.emplace_back(std::move(name), std::move(value));
    }

    size_t on_body(const char* data, size_t len) {
        if (buffer.size() >= PIECE_LIMIT) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        head_ready = true;  // curl passes only the final response's body on
        buffer.insert(buffer.end(), reinterpret_cast<const uint8_t*>(data),
                      reinterpret_cast<const uint8_t*>(data) + len);
        return len;
    }

    static int prereq_callback(void* user, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(user);
        t->head_deadline = Clock::now() + t->read_timeout;
        return CURL_PREREQFUNC_OK;
    }
    static size_t header_callback(char* data, size_t size, size_t n, void* user) {
        static_cast<Transfer*>(user)->on_header_line(std::string_view(data, size * n));
        return size * n;
    }
    static size_t write_callback(char* data, size_t size, size_t n, void* user) {
        return static_cast<Transfer*>(user)->on_body(data, size * n);
    }
};

namespace {

// Registers the transfer's waker with the caller's token and with the abort and shutdown
// signals of the current task for the duration of one wait.
struct WaitRegistration {
    AbortWatch abort;
    const CancellationToken* token;
    uint64_t key = 0;
    WaitRegistration(const std::shared_ptr<MultiWaker>& waker, const CancellationToken* t)
        : abort(waker), token(t) {
        if (token != nullptr) {
            key = token->subscribe(waker);
        }
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;
    ~WaitRegistration() {
        if (token != nullptr) {
            token->unsubscribe(key);
        }
    }
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientCore*>(user)->locks[size_t(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ClientCore*>(user)->locks[size_t(data)].unlock();
}

// libcurl's header list takes "Name;" for a header with an empty value.
std::string header_line(std::string_view name, std::string_view value) {
    if (value.empty()) {
        return fmt::format("{};", name);
    }
    return fmt::format("{}: {}", name, value);
}

}  // namespace

std::unique_ptr<Slot> ClientCore::acquire(const std::string& origin) {
    {
        std::lock_guard lock(pool_mutex);
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->origin == origin) {
                auto slot = std::move(*it);
                idle.erase(std::next(it).base());
                return slot;
            }
        }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (slot->multi == nullptr || slot->easy == nullptr) {
        return nullptr;
    }
    // One idle connection per slot; a redirect to another origin replaces it.
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    slot->origin = origin;
    return slot;
}

void ClientCore::release(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> evicted;
    {
        std::lock_guard lock(pool_mutex);
        idle.push_back(std::move(slot));
        if (idle.size() > IDLE_SLOTS) {
            evicted = std::move(idle.front());
            idle.pop_front();
        }
    }
}

std::expected<Response, Error> ClientCore::send(const Request& request,
                                                const CancellationToken* token) {
    auto parsed = parse_url(request.url);
    if (!parsed) {
        return std::unexpected(Error::builder());
    }
    if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
        return std::unexpected(Error::builder(parsed->url));
    }
    if (token != nullptr && token->is_cancelled()) {
        return std::unexpected(Error::cancelled());
    }
    check_current_task();

    auto t = std::make_unique<Transfer>();
    t->core = shared_from_this();
    t->request_url = parsed->url;
    t->read_timeout = config.read_timeout;
    t->slot = acquire(parsed->origin);
    if (!t->slot) {
        return std::unexpected(Error::request(parsed->url, "out of memory"));
    }
    t->waker = std::make_shared<MultiWaker>(t->slot->multi);

    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
        has_accept = has_accept || ascii_iequals(name, "accept");
    }
    if (!has_accept) {
        t->header_list = curl_slist_append(t->header_list, "Accept: */*");
    }
    for (const auto& [name, value] : request.headers) {
        t->header_list = curl_slist_append(t->header_list, header_line(name, value).c_str());
    }

    CURL* e = t->slot->easy;
    const std::string& proxy =
        parsed->scheme == "https" ? config.proxies.https : config.proxies.http;
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const long keepalive_secs =
        std::max<long>(1, duration_cast<seconds>(config.tcp_keepalive).count());
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
        ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, parsed->url.c_str());
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, config.max_redirects);
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    if (!config.user_agent.empty()) {
        set(CURLOPT_USERAGENT, config.user_agent.c_str());
    }
    set(CURLOPT_HTTPHEADER, t->header_list);
    set(CURLOPT_CONNECTTIMEOUT_MS, long(config.connect_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, keepalive_secs);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.empty()) {
        set(CURLOPT_CAINFO, config.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Empty texts keep libcurl from reading the proxy variables itself.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, config.proxies.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, CURL_READ_SIZE);
    set(CURLOPT_ERRORBUFFER, t->errbuf);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
    set(CURLOPT_PREREQDATA, t.get());
    if (request.method == Method::Head) {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (!ok) {
        return std::unexpected(Error::builder(parsed->url));
    }
    if (curl_multi_add_handle(t->slot->multi, e) != CURLM_OK) {
        return std::unexpected(Error::request(parsed->url, "cannot start the transfer"));
    }
    t->attached = true;

    std::optional<WaitRegistration> registration;
    for (;;) {
        if (token != nullptr && token->is_cancelled()) {
            return std::unexpected(Error::cancelled());
        }
        check_current_task();
        t->perform();
        if (t->head_ready || (t->done && t->result == CURLE_OK && t->head_complete)) {
            break;
        }
        if (t->done && t->result == CURLE_OK) {
            // libcurl takes a connection closed inside the head for the end of the answer.
            return std::unexpected(Error::request(t->current_url(),
                                                  "connection closed inside the "
                                                  "response head"));
        }
        if (t->done) {
            return std::unexpected(t->head_failure());
        }
        if (t->head_deadline && Clock::now() >= *t->head_deadline) {
            return std::unexpected(
                Error::request(t->current_url(), "no response head within the read time-out"));
        }
        if (!registration) {
            // Registered before the first sleep; the next round looks at everything again, so a
            // wake between the looks above and the registration is not lost.
            registration.emplace(t->waker, token);
            continue;
        }
        // Before the request is out, libcurl's own connect timer ends the poll when it is due.
        t->poll(t->head_deadline.value_or(Clock::now() + std::chrono::hours(1)));
    }
    if (t->status == 0) {
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->status);
    }
    t->url = t->current_url();
    if (t->done && t->result == CURLE_OK && t->buffer.empty()) {
        t->release_slot();  // a HEAD answer or an empty body: nothing more to read
    }
    return Response(std::move(t));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Response

Response::Response(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const {
    return t_->status;
}
const std::string& Response::url() const {
    return t_->url;
}
const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
    return t_->headers;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : t_->headers) {
        if (ascii_iequals(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> Response::content_length() const {
    auto v = header("content-length");
    if (!v || v->empty()) {
        return std::nullopt;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) {
        return std::nullopt;
    }
    return n;
}

Error Response::status_error() const {
    return Error::status(t_->status, t_->reason, t_->url);
}

std::optional<Error> Response::error_for_status() const {
    if (t_->status >= 400 && t_->status <= 599) {
        return status_error();
    }
    return std::nullopt;
}

BodyEvent Response::next_piece(const CancellationToken* token, std::chrono::milliseconds tick) {
    detail::Transfer& t = *t_;
    if (t.handed_out) {
        t.buffer.clear();
        t.handed_out = false;
    }
    const auto tick_at = Clock::now() + tick;
    auto hand_out = [&] {
        t.handed_out = true;
        t.read_deadline.reset();
        return BodyEvent{BodyEventKind::Data, std::span<const uint8_t>(t.buffer), std::nullopt};
    };
    auto fail = [&](Error e) {
        t.failure = e;
        t.release_slot();
        return BodyEvent{BodyEventKind::Failed, {}, std::move(e)};
    };
    std::optional<detail::WaitRegistration> registration;
    for (;;) {
        if (token != nullptr && token->is_cancelled()) {
            return BodyEvent{BodyEventKind::Cancelled, {}, std::nullopt};
        }
        check_current_task();
        const auto now = Clock::now();
        if (now >= tick_at) {
            return BodyEvent{BodyEventKind::Tick, {}, std::nullopt};
        }
        if (t.failure) {
            return BodyEvent{BodyEventKind::Failed, {}, t.failure};
        }
        if (t.paused && t.slot) {
            // Hands curl's held-back data to the write callback right away.
            t.paused = false;
            curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);
        }
        if (t.buffer.empty() && !t.done) {
            t.perform();
        }
        if (!t.buffer.empty()) {
            return hand_out();
        }
        if (t.done) {
            if (t.result == CURLE_OK) {
                t.release_slot();
                return BodyEvent{BodyEventKind::End, {}, std::nullopt};
            }
            return fail(Error::body(t.detail()));
        }
        if (!t.read_deadline) {
            t.read_deadline = now + t.read_timeout;
        }
        if (now >= *t.read_deadline) {
            return fail(Error::body("no body data within the read time-out"));
        }
        if (!registration) {
            registration.emplace(t.waker, token);
            continue;
        }
        t.poll(std::min(tick_at, *t.read_deadline));
    }
}

std::expected<std::string, Error> Response::read_to_end(const CancellationToken* token,
                                                        std::optional<uint64_t> max_bytes) {
    std::string out;
    if (auto n = content_length()) {
        if (max_bytes && *n > *max_bytes) {
            return std::unexpected(Error::body_too_large(*max_bytes));
        }
        out.reserve(size_t(std::min<uint64_t>(*n, 64u << 20)));
    }
    for (;;) {
        auto ev = next_piece(token, std::chrono::hours(1));
        switch (ev.kind) {
            case BodyEventKind::Data:
                if (max_bytes && ev.data.size() > *max_bytes - out.size()) {
                    return std::unexpected(Error::body_too_large(*max_bytes));
                }
                out.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
                break;
            case BodyEventKind::End:
                return out;
            case BodyEventKind::Tick:
                break;
            case BodyEventKind::Cancelled:
                return std::unexpected(Error::cancelled());
            case BodyEventKind::Failed:
                return std::unexpected(std::move(*ev.error));
        }
    }
}

void Response::discard_body(const CancellationToken* token) {
    for (;;) {
        auto ev = next_piece(token, std::chrono::hours(1));
        if (ev.kind == BodyEventKind::End || ev.kind == BodyEventKind::Failed ||
            ev.kind == BodyEventKind::Cancelled) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Client

std::expected<Response, Error> Client::send(const Request& request,
                                            const CancellationToken* token) {
    return core_->send(request, token);
}

const ClientConfig& Client::config() const {
    return core_->config;
}

std::expected<std::shared_ptr<Client>, Error> build_client(ClientConfig config) {
    if (!curl_ready()) {
        return std::unexpected(Error::builder());
    }
    if (!config.ca_file.empty()) {
        // libcurl would only find out at the first TLS handshake.
        if (std::FILE* f = std::fopen(config.ca_file.c_str(), "rb")) {
            std::fclose(f);
        } else {
            return std::unexpected(Error::builder());
        }
    }
    auto core = std::make_shared<detail::ClientCore>();
    core->config = std::move(config);
    core->share = curl_share_init();
    if (core->share == nullptr) {
        return std::unexpected(Error::builder());
    }
    bool ok =
        curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &detail::share_lock) == CURLSHE_OK &&
        curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &detail::share_unlock) == CURLSHE_OK &&
        curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get()) == CURLSHE_OK &&
        curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        return std::unexpected(Error::builder());
    }
    return std::make_shared<Client>(std::move(core));
}

}  // namespace zelvora::platform::http
