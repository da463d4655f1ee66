/*
 * Turns the proxy environment variables into a `ProxyConfig`, reading through a lookup function so
 * that any environment can be supplied in place of the process's own.
 */
#include "platform/http/proxy.hpp"

#include <cstdlib>

namespace zelvora::platform::http {

ProxyConfig proxies_from_env(const EnvLookup& getenv) {
    // Any value of REQUEST_METHOD, even an empty one, disables every proxy, unlike the other
    // variables, where empty counts as unset.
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
    // ALL_PROXY fills only a scheme whose own variable is unset or empty: HTTP_PROXY=a with
    // ALL_PROXY=b gives http "a" and https "b".
    std::string all = first_set("ALL_PROXY", "all_proxy");
    c.http = first_set("HTTP_PROXY", "http_proxy");
    if (c.http.empty()) {
        c.http = all;
    }
    c.https = first_set("HTTPS_PROXY", "https_proxy");
    if (c.https.empty()) {
        c.https = all;
    }
    // NO_PROXY has no fallback; left unset, every request goes through its scheme's proxy.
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

}  // namespace zelvora::platform::http
