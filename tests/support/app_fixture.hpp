#pragma once
// What the application's tests share: a runtime and a headless UI around one DownloaderApp,
// downloads whose status the test publishes itself, catalogue records and files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/product.hpp"
#include "api/zelvora_download.hpp"
#include "app/app_state.hpp"
#include "downloader/handle.hpp"
#include "downloader/status.hpp"
#include "platform/runtime.hpp"
#include "support/headless_ui.hpp"
#include "support/wait_until.hpp"

namespace zelvora::test {

// A catalogue record of `product` with the fields the application reads.
inline api::ZelvoraDownload product_record(api::Product product, std::string filename, int64_t size,
                                           std::string version, std::optional<std::string> uri) {
    api::ZelvoraDownload r;
    r.application_code = std::string(api::product_code(product));
    r.filename = std::move(filename);
    r.size = size;
    r.version = std::move(version);
    r.uri_azure_us1 = std::move(uri);
    return r;
}

// A handle whose status the test publishes itself: no download task behind it.
struct FakeDownload {
    downloader::StatusSender tx;
    downloader::PausedFlag paused;
    downloader::DownloadHandle handle;  // moved into the state by the test

    static FakeDownload make(downloader::DownloadStatus status) {
        auto [tx, rx] = platform::watch_channel(downloader::DownloadStatus::initial());
        (void)tx.send(std::move(status));
        auto paused = std::make_shared<std::atomic<bool>>(false);
        downloader::DownloadHandle h{std::move(rx), std::make_shared<platform::Notify>(),
                                     platform::CancellationToken(), paused};
        return FakeDownload{std::move(tx), paused, std::move(h)};
    }
    static FakeDownload make(downloader::DownloadPhase phase) {
        downloader::DownloadStatus s;
        s.phase = phase;
        return make(std::move(s));
    }
};

void touch(const std::filesystem::path& path, std::string_view content = "x");

// One DownloaderApp with a runtime of its own, drawn in headless frames. A test fixture that
// overrides SetUp or TearDown calls these first and last.
class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    HeadlessUi ui;
    app::DownloaderApp app;

  private:
    std::unique_ptr<platform::Runtime> runtime_;
};

}  // namespace zelvora::test
