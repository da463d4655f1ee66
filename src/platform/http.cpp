#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/ascii.hpp"
#include "platform/file.hpp"
#include "platform/http/detail/connection_pool.hpp"
#include "platform/http/detail/transfer.hpp"

namespace zelvora::platform::http {

namespace {

// Large reads keep the per-byte cost of curl's receive loop low on fast links.
constexpr long CURL_READ_SIZE = 128 * 1024;

// Far above any certificate bundle.
constexpr size_t CA_FILE_LIMIT = 16 << 20;

bool curl_ready() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transfers

namespace detail {

// The process's connection cache is not one curl share: libcurl's shared connection cache is
// not safe with transfers on several threads at once. Connections are kept instead in the multi
// handles of idle slots, one pool per client; DNS and TLS sessions are shared through the share
// handle, which is safe with its lock callbacks.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
    ClientConfig config;
    // The PEM text of `config.ca_file`, read when the client is built.
    std::optional<std::string> ca_certificates;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ConnectionPool pool;

    ClientCore() = default;
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;
    ~ClientCore() {
        pool.clear();
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    [[nodiscard]] std::expected<Response, Error> send(const Request& request,
                                                      const CancellationToken* token);

  private:
    // A transfer of the request on a pooled or new slot, configured and under way.
    [[nodiscard]] std::expected<std::unique_ptr<Transfer>, Error> start_transfer(
        const Request& request, const ParsedUrl& url);
    [[nodiscard]] bool configure(Transfer& t, const Request& request, const ParsedUrl& url) const;
    // Drives the transfer until its whole response head has arrived.
    [[nodiscard]] static std::expected<Response, Error> await_head(std::unique_ptr<Transfer> t,
                                                                   const CancellationToken* token);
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

// The request's headers after the client's default "accept", which a header of the request
// replaces.
curl_slist* header_list_of(const Request& request) {
    curl_slist* list = nullptr;
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
        has_accept = has_accept || ascii::iequals(name, "accept");
    }
    if (!has_accept) {
        list = curl_slist_append(list, "Accept: */*");
    }
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, header_line(name, value).c_str());
    }
    return list;
}

}  // namespace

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
    auto transfer = start_transfer(request, *parsed);
    if (!transfer) {
        return std::unexpected(std::move(transfer.error()));
    }
    return await_head(std::move(*transfer), token);
}

std::expected<std::unique_ptr<Transfer>, Error> ClientCore::start_transfer(const Request& request,
                                                                           const ParsedUrl& url) {
    auto t = std::make_unique<Transfer>();
    t->pool = std::shared_ptr<ConnectionPool>(shared_from_this(), &pool);
    t->request_url = url.url;
    t->read_timeout = config.read_timeout;
    t->slot = pool.acquire(url.origin);
    if (!t->slot) {
        return std::unexpected(Error::request(url.url, "out of memory"));
    }
    t->waker = std::make_shared<MultiWaker>(t->slot->multi);
    t->header_list = header_list_of(request);
    if (!configure(*t, request, url)) {
        return std::unexpected(Error::builder(url.url));
    }
    if (curl_multi_add_handle(t->slot->multi, t->slot->easy) != CURLM_OK) {
        return std::unexpected(Error::request(url.url, "cannot start the transfer"));
    }
    t->attached = true;
    return t;
}

bool ClientCore::configure(Transfer& t, const Request& request, const ParsedUrl& url) const {
    CURL* e = t.slot->easy;
    const std::string& proxy = url.scheme == "https" ? config.proxies.https : config.proxies.http;
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const long keepalive_secs =
        std::max<long>(1, duration_cast<seconds>(config.tcp_keepalive).count());
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
        ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.url.c_str());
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
    set(CURLOPT_HTTPHEADER, t.header_list);
    set(CURLOPT_CONNECTTIMEOUT_MS, long(config.connect_timeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, keepalive_secs);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_certificates) {
        // libcurl would open the file itself, around the file layer.
        curl_blob blob{const_cast<char*>(ca_certificates->data()), ca_certificates->size(),
                       CURL_BLOB_NOCOPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Empty texts keep libcurl from reading the proxy variables itself.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, config.proxies.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, CURL_READ_SIZE);
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
    set(CURLOPT_PREREQDATA, &t);
    if (request.method == Method::Head) {
        set(CURLOPT_NOBODY, 1L);
        // A faulty server sends the body after a HEAD answer, or anything else, at any time
        // after the head; libcurl would keep the connection and read those bytes as the next
        // answer, also for the next hop of a redirect.
        set(CURLOPT_FORBID_REUSE, 1L);
        t.connection_reusable = false;
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    return ok;
}

std::expected<Response, Error> ClientCore::await_head(std::unique_ptr<Transfer> t,
                                                      const CancellationToken* token) {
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
        curl_easy_getinfo(t->slot->easy, CURLINFO_RESPONSE_CODE, &t->status);
    }
    t->url = t->current_url();
    if (t->done && t->result == CURLE_OK && t->buffer.empty()) {
        t->body_ended = true;  // a HEAD answer or an empty body: nothing more to read
        t->release_slot();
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
        if (ascii::iequals(n, name)) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> Response::content_length() const {
    return t_->content_length;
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
                t.body_ended = true;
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
    auto core = std::make_shared<detail::ClientCore>();
    if (!config.ca_file.empty()) {
        // Read now, so that a file that cannot be read is found here and not at the first TLS
        // handshake.
        auto pem = read_small_file(config.ca_file, CA_FILE_LIMIT);
        if (!pem) {
            return std::unexpected(Error::builder());
        }
        core->ca_certificates = std::move(*pem);
    }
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
