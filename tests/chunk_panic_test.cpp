// A blocking job of the chunk task that ends without an answer (it threw) ends the task with
// `Other`, named after the job, and leaves the part file untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "downloader/chunk_worker.hpp"
#include "support/chunk_harness.hpp"
#include "support/engine_fixture.hpp"

namespace {

using namespace zelvora::test::engine_names;
using downloader::ErrorKind;

// The next blocking job after `arm` throws; every other job runs as usual.
struct ArmedFault {
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);

    platform::RuntimeOptions options() const {
        platform::RuntimeOptions options;
        options.blocking_job_hook_for_testing = [armed = armed] {
            if (armed->exchange(false)) {
                throw std::runtime_error("disk on fire");
            }
        };
        return options;
    }
    void arm() const { armed->store(true); }
};

// Lets the mirror's stall go until the task has ended (a release before the stall began would
// be lost).
ChunkRun::Result finish(TestMirror& mirror, ChunkRun::Handle& handle) {
    EXPECT_TRUE(wait_until([&] {
        mirror.release_stalls();
        return handle.is_finished();
    }));
    return ChunkRun::join(handle);
}

TEST(ChunkPanic, OpenJobThatThrowsEndsTheTaskWithChunkOpenPanicked) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(1000, 51);
    mirror.add_file("/file.bin", content);
    Fault slow_head;
    slow_head.stall_before_head = 60s;
    mirror.add_fault("/file.bin", slow_head, gets());
    ArmedFault fault;
    ChunkRun run(fault.options());

    auto handle = run.start(mirror.url("/file.bin"), 0, content.size() - 1);
    // The part file was measured before the request; the open job is the next one.
    ASSERT_TRUE(mirror.wait_for_requests(1));
    fault.arm();
    const auto result = finish(mirror, handle);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    const std::string text = result.error().message();
    EXPECT_TRUE(text.starts_with("chunk open panicked: ")) << text;
    EXPECT_NE(text.find("disk on fire"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(run.part()));
    EXPECT_EQ(circuit_breaker::CIRCUIT_BREAKER().consecutive_failures(), 0u)
        << "the answer itself was a success";
}

TEST(ChunkPanic, WriteJobThatThrowsEndsTheTaskWithWriteThreadPanicked) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(1'000'000, 52);
    mirror.add_file("/file.bin", content);
    Fault stall;
    stall.body_stall = BodyStall{0, 60s, false};
    mirror.add_fault("/file.bin", stall, gets());
    ArmedFault fault;
    ChunkRun run(fault.options());

    auto handle = run.start(mirror.url("/file.bin"), 0, content.size() - 1);
    // Once the part file is open, the next job is the first write of a full buffer.
    ASSERT_TRUE(wait_until([&] { return fs::exists(run.part()); }));
    fault.arm();
    const auto result = finish(mirror, handle);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Other);
    const std::string text = result.error().message();
    EXPECT_TRUE(text.starts_with("write thread panicked: ")) << text;
    EXPECT_NE(text.find("disk on fire"), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(run.part()), 0u);
}

}  // namespace
