// Proxies: read once from the environment, set on each request, and HTTPS through a tunnel.
#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/http_client_kit.hpp"
#include "support/raw_servers.hpp"
#include "support/test_mirror.hpp"

using namespace zelvora::platform;
using namespace zelvora::platform::http;
using namespace zelvora::test;

namespace zelvora::platform::http {
// Google Test finds PrintTo by argument-dependent lookup in the namespace of ProxyConfig, so
// failed comparisons print the three fields by name.
void PrintTo(const ProxyConfig& c, std::ostream* os) {
    *os << "{http \"" << c.http << "\", https \"" << c.https << "\", no_proxy \"" << c.no_proxy
        << "\"}";
}
}  // namespace zelvora::platform::http

TEST(HttpClient, ProxiesFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    // Hands proxies_from_env a lookup into the case's map instead of the process environment, so
    // no case sets real variables; a name missing from the map reads as unset.
    auto read = [](const Env& env) {
        return proxies_from_env([&](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        });
    };
    struct Case {
        const char* name;
        Env env;
        ProxyConfig expected;
    };
    // Each expected ProxyConfig is {http, https, no_proxy}. For example, in "ALL_PROXY for HTTPS,
    // capitals first", http takes http_proxy a:1; https has no variable of its own, so it takes
    // ALL_PROXY s:9 over all_proxy t:8.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"capitals win",
         {{"HTTP_PROXY", "http://a:1"},
          {"http_proxy", "http://b:2"},
          {"https_proxy", "http://c:3"}},
         {"http://a:1", "http://c:3", ""}},
        {"ALL_PROXY for a scheme without its own",
         {{"all_proxy", "socks5://s:9"}, {"HTTPS_PROXY", "http://h:4"}},
         {"socks5://s:9", "http://h:4", ""}},
        {"ALL_PROXY for HTTPS, capitals first",
         {{"ALL_PROXY", "socks5://s:9"},
          {"all_proxy", "socks5://t:8"},
          {"http_proxy", "http://a:1"}},
         {"http://a:1", "socks5://s:9", ""}},
        {"empty counts as unset",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}},
         {"http://b:2", "", ""}},
        {"NO_PROXY",
         {{"HTTP_PROXY", "http://a:1"}, {"no_proxy", "localhost,10.0.0.0/8"}},
         {"http://a:1", "", "localhost,10.0.0.0/8"}},
        {"CGI: no proxy at all",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://a:1"}, {"ALL_PROXY", "http://b:2"}},
         {}},
    };
    for (const auto& c : cases) {
        // The case name labels which row failed.
        EXPECT_EQ(read(c.env), c.expected) << c.name;
    }
}

TEST(HttpClient, ProxiesAreSetPerRequestAndTheEnvironmentIsNotReadByCurl) {
    TestMirror mirror;
    mirror.add_route("/p", {.status = 200, .body = "direct"});
    std::string dead;
    {
        // Once this mirror is destroyed, its URL names a port where nothing listens, which makes a
        // proxy that cannot be reached.
        TestMirror gone;
        dead = gone.url("");
    }

    ClientConfig via_dead_proxy = test_config();
    via_dead_proxy.proxies.http = dead;
    auto proxied = get(*make_client(via_dead_proxy), mirror.url("/p"));
    ASSERT_FALSE(proxied.has_value());
    // The failure shows the request really went to the dead proxy and not straight to the mirror.
    EXPECT_EQ(proxied.error().kind(), ErrorKind::Request);

    via_dead_proxy.proxies.no_proxy = "example.invalid,127.0.0.1";
    auto bypassed = get(*make_client(via_dead_proxy), mirror.url("/p"));
    ASSERT_TRUE(bypassed.has_value()) << error_text(bypassed);
    EXPECT_EQ(bypassed->read_to_end().value(), "direct");

    // The variables are read once when the client is built, by us, not by libcurl.
    ::setenv("http_proxy", dead.c_str(), 1);
    auto client = make_client();
    auto r = get(*client, mirror.url("/p"));
    ::unsetenv("http_proxy");
    // The request still arrives direct although http_proxy names the dead proxy, so libcurl did
    // not pick the variable up by itself.
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->read_to_end().value(), "direct");
}

TEST(HttpClient, HttpsThroughAProxyTunnel) {
    TestMirror mirror({.tls = true});
    mirror.add_route("/x", {.status = 200, .body = "tunnelled"});
    ConnectProxy proxy;
    ClientConfig config = test_config();
    // The client trusts the mirror's own certificate, so verification of the TLS session carried
    // through the tunnel can succeed.
    config.ca_file = mirror.certificate_path().string();
    config.proxies.https = proxy.url();
    config.proxies.http = "http://127.0.0.1:1";  // only the https proxy may be used
    auto r = get(*make_client(config), mirror.url("/x"));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->read_to_end().value(), "tunnelled");
    // The proxy received exactly one CONNECT, for the mirror's host and port, so the TLS
    // connection went through the tunnel.
    EXPECT_EQ(proxy.connect_targets(),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(mirror.port())});
    EXPECT_EQ(mirror.requests().size(), 1u);
}
