#pragma once
// The process-wide HTTP client: every request of the program goes through it, so all of them
// share one connection pool.
#include <cstddef>
#include <expected>
#include <memory>

#include "platform/http.hpp"
#include "version.hpp"

namespace zelvora::api {

// "ZelvoraDownloader/<version> (desktop)".
using zelvora::USER_AGENT;

// The settings of the shared client: the User-Agent above, connect time-out 15 s, read time-out
// 60 s, TCP keep-alive after 30 s, 10 redirects, proxies from the process's environment.
platform::http::ClientConfig production_client_config();

using SharedClient = std::expected<std::shared_ptr<platform::http::Client>, platform::http::Error>;

// Builds the client with the configured settings (the production ones unless a test changed
// them). Runs once per process, from the first `shared_client` call; nothing else calls it.
[[nodiscard]] SharedClient build_shared_client();

// The shared client, or the error of its one build. The first call runs `build_shared_client`;
// concurrent first calls wait for that build, and every later call gets its outcome, a failed
// build included (only a broken TLS or network set-up of the system can fail it).
[[nodiscard]] SharedClient shared_client();

// Test-only: the settings the shared client is built with, for tests that need short time-outs.
// Takes effect only before the first use; returns false when the client exists already.
bool configure_shared_client_for_testing(platform::http::ClientConfig config);

// How many times the client was built in this process (0 or 1).
std::size_t shared_client_build_count();

}  // namespace zelvora::api
