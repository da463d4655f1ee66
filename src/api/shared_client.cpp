#include "api/shared_client.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace zelvora::api {

namespace {

// One mutex is the once-guard: it is held during the build, so concurrent first callers wait for
// that build and then share its client; it also orders a test's settings before the build.
struct SharedState {
    std::mutex mutex;
    std::optional<platform::http::ClientConfig> test_config;
    std::shared_ptr<platform::http::Client> client;
    std::size_t builds = 0;
};

SharedState& state() {
    static SharedState s;
    return s;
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

std::expected<std::shared_ptr<platform::http::Client>, platform::http::Error>
build_shared_client() {
    platform::http::ClientConfig config;
    {
        std::lock_guard lock(state().mutex);
        config = configured(state());
    }
    return platform::http::build_client(std::move(config));
}

std::shared_ptr<platform::http::Client> shared_client() {
    SharedState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.client) {
        auto built = platform::http::build_client(configured(s));
        if (!built) {
            throw std::runtime_error("cannot build the HTTP client: " + built.error().text());
        }
        s.client = std::move(*built);
        ++s.builds;
    }
    return s.client;
}

bool configure_shared_client_for_testing(platform::http::ClientConfig config) {
    std::lock_guard lock(state().mutex);
    if (state().client) {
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
