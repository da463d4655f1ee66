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
using zelvora::test::FileContent;

TEST(FaultRuns, RandomlyCutResponsesStillYieldTheExactFile) {
    // Resetting the breaker first keeps state left by earlier tests in the same process out of
    // this one.
    circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
    zelvora::test::configure_client_for_tests(10s);
    // A 1 ms retry wait lets the many retries that the cuts force finish well inside the 120 s
    // limit below.
    downloader::set_retry_second_for_testing(1ms);
    auto rt = platform::Runtime::build();
    ASSERT_TRUE(rt.has_value());

    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        zelvora::test::TestMirror mirror;
        // Each seed gets its own content: 2^20 + 13 = 1048589 bytes, generated from 41, 42 or 43.
        const FileContent content = FileContent::generated((1u << 20) + 13, 40 + seed);
        mirror.add_file("/file.bin", content);
        zelvora::test::Fault cut;
        cut.random_cut = zelvora::test::RandomCut{seed, 0};
        // The cut applies to GET requests only.
        zelvora::test::When gets;
        gets.method = "GET";
        mirror.add_fault("/file.bin", cut, gets);

        zelvora::test::TempDir dir("fault");
        auto record = zelvora::test::mirror_record(mirror.url("/file.bin"), "image.bin");
        // The record carries the SHA-256 of the bytes the mirror serves, so a correctly joined
        // file matches it.
        record.hash_sha256 = content.sha256_hex();
        auto recorder = std::make_shared<zelvora::test::StatusRecorder>();
        auto handle = downloader::spawn_download((*rt)->handle(), record, dir.path(),
                                                 downloader::DownloadMethod::Http,
                                                 platform::RepaintHandle(recorder));
        recorder->attach(&handle.status_rx);
        // The status channel closes when the download ends, whether it succeeded or failed.
        ASSERT_TRUE(zelvora::test::wait_until([&] { return handle.status_rx.is_closed(); }, 120s));

        const auto status = handle.status();
        EXPECT_EQ(status.phase.kind, downloader::PhaseKind::Done) << status.message.value_or("");
        EXPECT_EQ(zelvora::test::read_whole_file(dir / "image.bin"), content.bytes());
        // Only the finished file may remain in the folder, with no part, info or temporary file
        // beside it.
        EXPECT_EQ(zelvora::test::folder_names(dir.path()), std::vector<std::string>{"image.bin"});
        EXPECT_GT(mirror.requests_for("/file.bin").size(), 6u) << "the cuts forced retries";
    }
}

}  // namespace
