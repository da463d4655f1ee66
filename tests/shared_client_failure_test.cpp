// The production paths when the process's one HTTP client cannot be built: the catalogue task
// and a download each end with a message, and nothing tries to build a second client. A file of
// its own, because the shared client is built once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/catalogue.hpp"
#include "api/shared_client.hpp"
#include "app/catalogue_task.hpp"
#include "downloader/downloader.hpp"
#include "downloader/retry.hpp"
#include "platform/repaint.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/test_mirror.hpp"

using namespace zelvora;
using namespace std::chrono_literals;

namespace {

struct CountingRepainter final : platform::Repainter {
    std::atomic<int> count{0};
    void request_repaint() override { ++count; }
};

}  // namespace

TEST(SharedClientFailure, EveryUserGetsTheErrorOfTheOneBuild) {
    platform::http::ClientConfig config = api::production_client_config();
    config.proxies = {};
    config.ca_file = "/nonexistent/zelvora-test-ca.pem";  // the build fails on it
    ASSERT_TRUE(api::configure_shared_client_for_testing(config));

    const api::SharedClient first = api::shared_client();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), platform::http::ErrorKind::Builder);
    EXPECT_FALSE(api::shared_client().has_value());
    EXPECT_EQ(api::shared_client_build_count(), 1u) << "a failed build is not repeated";

    auto records = api::fetch_downloads();
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().text(), "builder error");

    // The window's task, as the application starts it.
    auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
    auto repainter = std::make_shared<CountingRepainter>();
    app::catalogue_fetch_task(std::move(tx), platform::RepaintHandle(repainter));
    auto message = rx.try_recv();
    ASSERT_TRUE(message.has_value());
    ASSERT_FALSE(message->ok());
    EXPECT_EQ(message->outcome.error(), "Network error: builder error");
    EXPECT_EQ(repainter->count, 1);

    // A download fails with the same text and sends nothing.
    zelvora::test::TestMirror mirror;
    mirror.add_file("/f.bin", zelvora::test::FileContent::generated(1000, 9));
    zelvora::test::TempDir dir("shared-client-failure");
    downloader::set_retry_second_for_testing(1ms);
    auto runtime = platform::Runtime::build();
    ASSERT_TRUE(runtime.has_value());
    auto recorder = std::make_shared<zelvora::test::StatusRecorder>();
    auto handle = downloader::spawn_download(
        (*runtime)->handle(), zelvora::test::mirror_record(mirror.url("/f.bin"), "f.bin", 1000),
        dir.path(), downloader::DownloadMethod::Http, platform::RepaintHandle(recorder));
    recorder->attach(&handle.status_rx);
    ASSERT_TRUE(zelvora::test::wait_until([&] { return handle.status_rx.is_closed(); }, 60s));
    const auto statuses = recorder->statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().message, "Network error: builder error");
    EXPECT_TRUE(mirror.requests().empty());
    EXPECT_EQ(api::shared_client_build_count(), 1u);
}
