// Downloads through a mirror that breaks its responses off at random points.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/downloader.hpp"
#include "downloader/retry.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/test_mirror.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zelvora;
using zelvora::testing::FileContent;

TEST(FaultRuns, RandomlyCutResponsesStillYieldTheExactFile) {
    circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
    zelvora::testing::configure_client_for_tests(10s);
    downloader::set_retry_second_for_testing(1ms);
    auto rt = platform::Runtime::build();
    ASSERT_TRUE(rt.has_value());

    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        zelvora::testing::TestMirror mirror;
        const FileContent content = FileContent::generated((1u << 20) + 13, 40 + seed);
        mirror.add_file("/file.bin", content);
        zelvora::testing::Fault cut;
        cut.random_cut = zelvora::testing::RandomCut{seed, 0};
        zelvora::testing::When gets;
        gets.method = "GET";
        mirror.add_fault("/file.bin", cut, gets);

        zelvora::testing::TempDir dir("fault");
        auto record = zelvora::testing::mirror_record(mirror.url("/file.bin"), "image.bin");
        record.hash_sha256 = content.sha256_hex();
        auto recorder = std::make_shared<zelvora::testing::StatusRecorder>();
        auto handle = downloader::spawn_download((*rt)->handle(), record, dir.path(),
                                                 downloader::DownloadMethod::Http,
                                                 platform::RepaintHandle(recorder));
        recorder->attach(&handle.status_rx);
        ASSERT_TRUE(
            zelvora::testing::wait_until([&] { return handle.status_rx.is_closed(); }, 120s));

        const auto status = handle.status();
        EXPECT_EQ(status.phase.kind, downloader::PhaseKind::Done) << status.message.value_or("");
        EXPECT_EQ(zelvora::testing::read_whole_file(dir / "image.bin"), content.bytes());
        EXPECT_EQ(zelvora::testing::folder_names(dir.path()),
                  std::vector<std::string>{"image.bin"});
        EXPECT_GT(mirror.requests_for("/file.bin").size(), 6u) << "the cuts forced retries";
    }
}

}  // namespace
