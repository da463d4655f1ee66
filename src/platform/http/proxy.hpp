#pragma once
// Proxies for the HTTP client, read from the environment once when the client is built.
//
// Supports:
//  - "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY" and "NO_PROXY", capitals before small letters;
//  - no proxy at all in a CGI environment, where "HTTP_PROXY" may come from a request header.
// Does not:
//  - let libcurl read the variables itself (its rules differ), follow later changes of the
//    environment, or read system proxy settings or PAC files.
#include <functional>
#include <optional>
#include <string>

namespace zelvora::platform::http {

// Proxies as read from the environment when the client is built. An empty text means "direct".
struct ProxyConfig {
    std::string http;      // for http:// requests
    std::string https;     // for https:// requests
    std::string no_proxy;  // comma-separated hosts and addresses that go direct

    bool operator==(const ProxyConfig&) const = default;
};

// Looks a variable up the way getenv does: none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// "HTTP_PROXY" for http, "HTTPS_PROXY" for https, "ALL_PROXY" for a scheme whose own variable is
// unset, "NO_PROXY" for the hosts that go direct; every name in capitals first, then in small
// letters; an empty value counts as unset. While "REQUEST_METHOD" is set (a CGI environment, where
// "HTTP_PROXY" may come from a request header) no proxy is used at all.
ProxyConfig proxies_from_env(const EnvLookup& getenv);
// The same over the process's environment.
ProxyConfig proxies_from_process_env();

}  // namespace zelvora::platform::http
