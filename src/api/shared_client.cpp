#include "api/shared_client.hpp"

#include <mutex>
#include <optional>

namespace zelvora::api {

namespace {

// The once-flag guards the build: concurrent first callers wait for it and then share its outcome.
// The mutex orders a test's settings before the build and guards the outcome.
struct SharedState {
    std::once_flag once;
    std::mutex mutex;
    bool started = false;
    std::optional<platform::http::ClientConfig> test_config;
    std::optional<SharedClient> client;
    std::size_t builds = 0;
};

// Never destroyed. curl's global set-up, and with it OpenSSL's exit handler, happens after this
// object is made, so a destructor at exit would run after OpenSSL's clean-up and close pooled TLS
// connections on freed library state. The operating system closes those sockets instead.
SharedState& state() {
    static SharedState* const s = new SharedState;
    return *s;
}

platform::http::ClientConfig configured(const SharedState& s) {
    return s.test_config ? *s.test_config : production_client_config();
}

}  // namespace

platform::http::ClientConfig production_client_config() {
    platform::http::ClientConfig c;
    c.user_agent = USER_AGENT;
    c.connect_timeout = std::chrono::seconds(15);
    c.read_timeout = std::chrono::seconds(60);
    c.tcp_keepalive = std::chrono::seconds(30);
    c.max_redirects = 10;
    c.proxies = platform::http::proxies_from_process_env();
    return c;
}

SharedClient build_shared_client() {
    platform::http::ClientConfig config;
    {
        std::lock_guard lock(state().mutex);
        state().started = true;
        config = configured(state());
    }
    return platform::http::build_client(std::move(config));
}

SharedClient shared_client() {
    SharedState& s = state();
    std::call_once(s.once, [&] {
        SharedClient built = build_shared_client();
        std::lock_guard lock(s.mutex);
        s.client = std::move(built);
        ++s.builds;
    });
    std::lock_guard lock(s.mutex);
    return *s.client;
}

bool configure_shared_client_for_testing(platform::http::ClientConfig config) {
    std::lock_guard lock(state().mutex);
    if (state().started) {
        return false;
    }
    state().test_config = std::move(config);
    return true;
}

std::size_t shared_client_build_count() {
    std::lock_guard lock(state().mutex);
    return state().builds;
}

}  // namespace zelvora::api
