#pragma once
// A client with short time-outs for tests against the local mirror, and one GET through it.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace zelvora::test {

inline platform::http::ClientConfig test_config() {
    platform::http::ClientConfig c;
    c.user_agent = "ZelvoraTest/1.0 (tests)";
    c.connect_timeout = std::chrono::seconds(5);
    c.read_timeout = std::chrono::milliseconds(1500);
    return c;
}

inline std::shared_ptr<platform::http::Client> make_client(
    platform::http::ClientConfig config = test_config()) {
    auto c = platform::http::build_client(std::move(config));
    EXPECT_TRUE(c.has_value());
    return *c;
}

inline std::expected<platform::http::Response, platform::http::Error> get(
    platform::http::Client& client, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers = {},
    const platform::CancellationToken* token = nullptr) {
    return client.send({platform::http::Method::Get, url, std::move(headers)}, token);
}

inline std::string error_text(
    const std::expected<platform::http::Response, platform::http::Error>& r) {
    return r ? std::string("(a response)") : r.error().text();
}

}  // namespace zelvora::test
