// The catalogue request, the catalogue task and the shared client, against the local test mirror.
#include "api/catalogue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/shared_client.hpp"
#include "app/catalogue_task.hpp"
#include "platform/repaint.hpp"
#include "platform/runtime.hpp"
#include "support/raw_servers.hpp"
#include "support/test_mirror.hpp"

using namespace zelvora;
using namespace zelvora::test;
using namespace std::chrono_literals;

namespace {

const std::string CATALOGUE = "/api/zelvorapublicdownloads/v1/downloads";

std::string record(const std::string& sku, bool with_size = true) {
    std::string r = R"({"application_code":")" + sku +
                    R"(","filename":"setup.exe","product_grpoup":"g","description":"d",)";
    if (with_size) {
        r += R"("size":1234,)";
    }
    r += R"("version":"1.0","uri_ge1":"https://mirror.example/setup.exe"})";
    return r;
}

struct CountingRepainter final : platform::Repainter {
    std::atomic<int> count{0};
    void request_repaint() override { ++count; }
};

std::shared_ptr<platform::http::Client> test_client() {
    platform::http::ClientConfig config;
    config.user_agent = "ZelvoraTest/1.0 (tests)";
    config.read_timeout = 5s;
    auto c = platform::http::build_client(config);
    EXPECT_TRUE(c.has_value());
    return *c;
}

struct TaskRun {
    std::optional<api::CatalogueResult> message;
    bool closed_after = false;
    int repaints = 0;
};

// Runs the catalogue task against `origin` and takes what it sent.
TaskRun run_task(platform::http::Client& client, const std::string& origin) {
    auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
    auto repainter = std::make_shared<CountingRepainter>();
    app::catalogue_fetch_task_with([&] { return api::fetch_downloads_from(client, origin); },
                                   std::move(tx), platform::RepaintHandle(repainter));
    TaskRun run;
    if (auto m = rx.try_recv()) {
        run.message = std::move(*m);
    }
    auto next = rx.try_recv();
    run.closed_after = !next && next.error() == platform::TryRecvError::Closed;
    run.repaints = repainter->count;
    return run;
}

}  // namespace

TEST(CatalogueRequest, OriginAndPath) {
    // The built-in origin is an HTTPS origin ending with "/", so that joining adds no "//".
    const auto origin = platform::http::normalize_url(api::API_ORIGIN);
    ASSERT_TRUE(origin.has_value()) << api::API_ORIGIN;
    EXPECT_TRUE(origin->starts_with("https://")) << *origin;
    EXPECT_TRUE(api::API_ORIGIN.ends_with("/"));
    EXPECT_EQ(api::API_ORIGIN.find('?'), std::string_view::npos);

    // The path goes directly after the origin's own path, whatever that is, with no query.
    TestMirror mirror;
    mirror.add_route("/base/api/zelvorapublicdownloads/v1/downloads",
                     {.status = 200, .body = "[]"});
    auto client = test_client();
    auto records = api::fetch_downloads_from(*client, mirror.url("/base/"));
    ASSERT_TRUE(records.has_value()) << records.error().text();
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/base/api/zelvorapublicdownloads/v1/downloads");
}

TEST(CatalogueRequest, RecordsInArrayOrder) {
    TestMirror mirror;
    mirror.add_route(CATALOGUE,
                     {.status = 200, .body = " [" + record("A") + ",\n" + record("B") + "] "});
    auto client = test_client();
    auto records = api::fetch_downloads_from(*client, mirror.url("/"));
    ASSERT_TRUE(records.has_value()) << records.error().text();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].application_code, "A");
    EXPECT_EQ((*records)[1].application_code, "B");
    EXPECT_EQ((*records)[1].size, 1234);

    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, CATALOGUE);
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_FALSE(requests[0].range.has_value());
}

TEST(CatalogueRequest, TaskSendsOneResultPerOutcome) {
    TestMirror mirror;
    auto client = test_client();
    const std::string url = mirror.url(CATALOGUE);
    const std::string decode_error = "Network error: error decoding response body";
    struct Case {
        const char* name;
        Fault fault;
        std::optional<size_t> records;  // none: an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty array", {.body = "[]"}, 0, ""},
        {"203 with a valid body", {.status = 203, .body = "[" + record("A") + "]"}, 1, ""},
        {"top-level object", {.body = record("A")}, std::nullopt, decode_error},
        {"array followed by more data", {.body = "[] []"}, std::nullopt, decode_error},
        {"byte-order mark", {.body = "\xEF\xBB\xBF[]"}, std::nullopt, decode_error},
        {"third element without size",
         {.body = "[" + record("A") + "," + record("B") + "," + record("C", false) + "]"},
         std::nullopt,
         decode_error},
        {"404",
         {.status = 404},
         std::nullopt,
         "Network error: HTTP status client error (404 Not Found) for url (" + url + ")"},
        {"own reason phrase",
         {.status = 429, .reason = "Slow Down"},
         std::nullopt,
         "Network error: HTTP status client error (429 Slow Down) for url (" + url + ")"},
        {"503",
         {.status = 503},
         std::nullopt,
         "Network error: HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.clear_faults();
        mirror.add_route(CATALOGUE, {.status = 200, .body = "[]"});
        mirror.add_fault(CATALOGUE, c.fault);
        TaskRun run = run_task(*client, mirror.url("/"));
        ASSERT_TRUE(run.message.has_value());
        EXPECT_TRUE(run.closed_after) << "exactly one message, then the channel closes";
        EXPECT_EQ(run.repaints, 1);
        if (c.records) {
            ASSERT_TRUE(run.message->ok()) << run.message->outcome.error();
            EXPECT_EQ(run.message->outcome->size(), *c.records);
        } else {
            ASSERT_FALSE(run.message->ok());
            EXPECT_EQ(run.message->outcome.error(), c.error);
        }
    }
}

TEST(CatalogueRequest, UnusableOriginsAndTransportFailures) {
    auto client = test_client();
    const RefusedAddress nobody;
    const std::string refused = nobody.url("/");
    struct Case {
        std::string origin;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no origin at all/", "Network error: builder error"},
        {"file:///",
         "Network error: builder error for url (file:///" + std::string(api::CATALOGUE_PATH) + ")"},
        {refused, "Network error: error sending request for url (" + refused +
                      std::string(api::CATALOGUE_PATH) + ")"},
    };
    for (const auto& c : cases) {
        TaskRun run = run_task(*client, c.origin);
        ASSERT_TRUE(run.message.has_value()) << c.origin;
        ASSERT_FALSE(run.message->ok());
        EXPECT_EQ(run.message->outcome.error(), c.error);
        EXPECT_EQ(run.repaints, 1);
    }
}

TEST(CatalogueRequest, TheBodyIsBounded) {
    constexpr uint64_t LIMIT = 1000;
    // Valid arrays padded with white space to a given length.
    auto padded = [](size_t length) { return "[" + std::string(length - 2, ' ') + "]"; };
    const std::string too_large =
        "error decoding response body: the body exceeds the limit of 1000 bytes";
    TestMirror mirror;
    auto client = test_client();
    struct Case {
        const char* name;
        Fault fault;
        std::string error;  // empty: an empty catalogue
    };
    const std::vector<Case> cases = {
        {"exactly the limit", {.body = padded(LIMIT)}, ""},
        {"one byte above, announced", {.body = padded(LIMIT + 1)}, too_large},
        {"one byte above, not announced",
         {.body = padded(LIMIT + 1), .headers = {header_removed("Content-Length")}},
         too_large},
        {"endless", {.endless_body = "[                               "}, too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.clear_faults();
        mirror.add_route(CATALOGUE, {.status = 200, .body = "[]"});
        mirror.add_fault(CATALOGUE, c.fault);
        auto records = api::fetch_downloads_from(*client, mirror.url("/"), nullptr, LIMIT);
        if (c.error.empty()) {
            ASSERT_TRUE(records.has_value()) << records.error().text();
            EXPECT_TRUE(records->empty());
        } else {
            ASSERT_FALSE(records.has_value());
            EXPECT_EQ(records.error().kind(), platform::http::ErrorKind::Body);
            EXPECT_EQ(records.error().text(), c.error);
        }
    }

    // The task's own request stops an endless catalogue at the production limit.
    mirror.clear_faults();
    mirror.add_fault(CATALOGUE, {.endless_body = "[ "});
    TaskRun run = run_task(*client, mirror.url("/"));
    ASSERT_TRUE(run.message.has_value());
    ASSERT_FALSE(run.message->ok());
    EXPECT_EQ(run.message->outcome.error(),
              "Network error: error decoding response body: the body exceeds the limit of 64 MiB");
}

TEST(CatalogueRequest, ExceptionsOfTheFetchEndInAFailureMessage) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
    };
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"runtime_error", [] { throw std::runtime_error("broken"); }},
        {"not an exception", [] { throw 42; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
        auto repainter = std::make_shared<CountingRepainter>();
        app::catalogue_fetch_task_with(
            [&]() -> std::expected<std::vector<api::ZelvoraDownload>, platform::http::Error> {
                c.thrower();
                return {};
            },
            std::move(tx), platform::RepaintHandle(repainter));
        auto m = rx.try_recv();
        ASSERT_TRUE(m.has_value());
        ASSERT_FALSE(m->ok());
        EXPECT_TRUE(m->outcome.error().starts_with("Catalogue request failed: "))
            << m->outcome.error();
        EXPECT_EQ(repainter->count, 1);
    }
}

TEST(CatalogueRequest, CredentialsInTheOriginStayOutOfTheMessage) {
    TestMirror mirror;
    const std::string port = std::to_string(mirror.port());
    auto client = test_client();
    TaskRun run = run_task(*client, "http://joe:hunter2@127.0.0.1:" + port + "/");
    ASSERT_TRUE(run.message.has_value());
    ASSERT_FALSE(run.message->ok());
    EXPECT_EQ(run.message->outcome.error(),
              "Network error: HTTP status client error (404 Not Found) for url (http://127.0.0.1:" +
                  port + CATALOGUE + ")");
}

TEST(CatalogueRequest, TaskRepaintsWhenTheReceiverIsGone) {
    auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
    { auto dropped = std::move(rx); }
    auto repainter = std::make_shared<CountingRepainter>();
    app::catalogue_fetch_task_with([] { return std::vector<api::ZelvoraDownload>{}; },
                                   std::move(tx), platform::RepaintHandle(repainter));
    EXPECT_EQ(repainter->count, 1);
}

TEST(CatalogueRequest, WindowClosingDuringTheRequestDropsTheTaskWithoutAMessage) {
    TestMirror mirror;
    mirror.add_route(CATALOGUE, {.status = 200, .body = "[]"});
    mirror.add_fault(CATALOGUE, {.stall_before_head = 1h});
    auto client = test_client();
    auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
    auto repainter = std::make_shared<CountingRepainter>();
    platform::JoinHandle<platform::Unit> task;
    {
        auto runtime = platform::Runtime::build();
        ASSERT_TRUE(runtime.has_value());
        task = (*runtime)->handle().spawn(
            [&client, origin = mirror.url("/"), tx = std::move(tx), repainter]() mutable {
                app::catalogue_fetch_task_with(
                    [&] { return api::fetch_downloads_from(*client, origin); }, std::move(tx),
                    platform::RepaintHandle(repainter));
            });
        ASSERT_TRUE(mirror.wait_for_requests(1));
    }  // runtime shutdown
    auto joined = task.join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    auto r = rx.try_recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), platform::TryRecvError::Closed);
    EXPECT_EQ(repainter->count, 0);
}

TEST(SharedClient, ProductionSettings) {
    auto c = api::production_client_config();
    EXPECT_EQ(c.user_agent, "ZelvoraDownloader/3.0.10 (desktop)");
}

TEST(SharedClient, ProductionSettingsTakeTheProxiesFromTheEnvironment) {
    TestMirror mirror({.tls = true});
    mirror.add_route("/x", {.status = 200, .body = "via the proxy"});
    ConnectProxy proxy;
    struct Variable {
        const char* name;
        std::string value;
    };
    const std::vector<Variable> env = {
        {"HTTPS_PROXY", proxy.url()},
        {"http_proxy", "http://127.0.0.1:1"},
        {"NO_PROXY", "direct.example"},
    };
    for (const char* name :
         {"HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "no_proxy", "REQUEST_METHOD"}) {
        ::unsetenv(name);
    }
    for (const auto& v : env) {
        ::setenv(v.name, v.value.c_str(), 1);
    }
    platform::http::ClientConfig config = api::production_client_config();
    for (const auto& v : env) {
        ::unsetenv(v.name);
    }
    EXPECT_EQ(config.proxies,
              (platform::http::ProxyConfig{"http://127.0.0.1:1", proxy.url(), "direct.example"}));

    config.read_timeout = 5s;
    config.ca_file = mirror.certificate_path().string();
    auto client = platform::http::build_client(config);
    ASSERT_TRUE(client.has_value());
    auto r = (*client)->send({platform::http::Method::Get, mirror.url("/x"), {}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->read_to_end().value(), "via the proxy");
    EXPECT_EQ(proxy.connect_targets().size(), 1u);
}

TEST(SharedClient, ConcurrentFirstUsesBuildItOnce) {
    platform::http::ClientConfig config = api::production_client_config();
    config.read_timeout = 2s;
    const bool configured = api::configure_shared_client_for_testing(config);
    EXPECT_LE(api::shared_client_build_count(), 1u);

    constexpr int THREADS = 8;
    std::barrier start(THREADS);
    std::vector<std::shared_ptr<platform::http::Client>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = api::shared_client().value();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(api::shared_client_build_count(), 1u);
    for (const auto& c : seen) {
        EXPECT_EQ(c, seen[0]);
    }
    if (configured) {
        EXPECT_EQ(seen[0]->config().read_timeout, 2s);
    }
    EXPECT_FALSE(api::configure_shared_client_for_testing(config)) << "too late once built";
}
