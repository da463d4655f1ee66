// The assembly of part files into the target, on real files in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/assemble.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace zelvora::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::CancellationToken;

TEST(EngineAssemble, JoinsPartsInOrderOverTheTargetAndRemovesThem) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<std::string> contents = {pattern_bytes(2'500'000, 1), "tenbytes!!", "z"};
    std::vector<fs::path> parts;
    for (size_t i = 0; i < contents.size(); ++i) {
        parts.push_back(dir / ("file.iso.part" + std::to_string(i)));
        write_whole_file(parts.back(), contents[i]);
    }
    const fs::path info = dir / "file.iso.download_info";
    const fs::path target = dir / "file.iso";
    write_whole_file(info, "file=file.iso\nstatus=InProgress\ntotal_bytes=2500011\n");
    write_whole_file(target, "an older download");

    auto r = assemble_parts(info, parts, sizes_of(parts), target, CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_whole_file(target), contents[0] + contents[1] + contents[2]);
    EXPECT_FALSE(fs::exists(info));
    for (auto& p : parts) {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
}

TEST(EngineAssemble, AfterTheJoinEveryPartNameIsGone) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path part = dir / "s.bin.part0";
    write_whole_file(part, "whole");
    // Left by an earlier download that had five chunks.
    for (int i = 1; i < 5; ++i) {
        write_whole_file(dir / ("s.bin.part" + std::to_string(i)), "stale");
    }
    write_whole_file(dir / "s.bin.part5", "not a name of this download");
    auto r = assemble_parts(dir / "s.bin.download_info", {part}, {5}, dir / "s.bin",
                            CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_whole_file(dir / "s.bin"), "whole");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(fs::exists(dir / ("s.bin.part" + std::to_string(i)))) << i;
    }
    EXPECT_TRUE(fs::exists(dir / "s.bin.part5"));
}

// A join that cannot be completed and put in place keeps every part for the next attempt.
TEST(EngineAssemble, FailedJoinOrRenameKeepsEveryPart) {
    struct Case {
        const char* name;
        std::vector<uint64_t> lengths;
        std::function<void(const fs::path& dir)> arrange;
        std::string text;  // empty: any
        platform::FileOp op;
        const char* file;  // the name in the folder that the error is about
    };
    const Case cases[] = {
        {"a part shorter than its chunk",
         {4, 5},
         {},
         "part file {}/k.part1 holds 4 bytes, expected 5",
         platform::FileOp::Size,
         "k.part1"},
        {"a part longer than its chunk",
         {4, 3},
         {},
         "part file {}/k.part1 holds 4 bytes, expected 3",
         platform::FileOp::Size,
         "k.part1"},
        {"a part that grows during the join",
         {4, 4},
         [](const fs::path& dir) {
             auto grown = std::make_shared<std::atomic<bool>>(false);
             platform::set_file_fault_for_testing(
                 [dir, grown](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                     if ((op == platform::FileOp::Copy || op == platform::FileOp::Write) &&
                         path == dir / "k.download_info" && !grown->exchange(true)) {
                         std::ofstream(dir / "k.part1", std::ios::app) << "more";
                     }
                     return std::nullopt;
                 });
         },
         "joined file {}/k.download_info holds 12 bytes, expected 8",
         platform::FileOp::Size,
         "k.download_info"},
        {"a part that shrinks between its measurement and its copy",
         {4, 4},
         [](const fs::path& dir) {
             platform::set_file_fault_for_testing(
                 [dir](platform::FileOp op, const fs::path& path) -> std::optional<int> {
                     if (op == platform::FileOp::Open && path == dir / "k.download_info") {
                         fs::resize_file(dir / "k.part1", 1);
                     }
                     return std::nullopt;
                 });
         },
         "joined file {}/k.download_info holds 5 bytes, expected 8",
         platform::FileOp::Size,
         "k.download_info"},
        {"the target is a folder",
         {4, 4},
         [](const fs::path& dir) { fs::create_directory(dir / "k"); },
         "",
         platform::FileOp::Rename,
         "k.download_info"},
        {"the flush fails",
         {4, 4},
         [](const fs::path&) {
             platform::set_file_fault_for_testing(
                 [](platform::FileOp op, const fs::path&) -> std::optional<int> {
                     return op == platform::FileOp::Flush ? std::optional<int>(EIO) : std::nullopt;
                 });
         },
         "Input/output error (os error 5)",
         platform::FileOp::Flush,
         "k.download_info"},
        {"the rename fails",
         {4, 4},
         [](const fs::path&) {
             platform::set_file_fault_for_testing([](platform::FileOp op,
                                                     const fs::path&) -> std::optional<int> {
                 return op == platform::FileOp::Rename ? std::optional<int>(EROFS) : std::nullopt;
             });
         },
         "Read-only file system (os error 30)",
         platform::FileOp::Rename,
         "k.download_info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::vector<fs::path> parts = {dir / "k.part0", dir / "k.part1"};
        write_whole_file(parts[0], "abcd");
        write_whole_file(parts[1], "efgh");
        if (c.arrange) {
            c.arrange(dir.path());
        }
        auto r = assemble_parts(dir / "k.download_info", parts, c.lengths, dir / "k",
                                CancellationToken{});
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().is_cancelled());
        if (!c.text.empty()) {
            std::string expected = c.text;
            if (const auto at = expected.find("{}"); at != std::string::npos) {
                expected.replace(at, 2, dir.path().string());
            }
            EXPECT_EQ(r.error().text, expected);
        }
        EXPECT_EQ(r.error().op, c.op);
        EXPECT_EQ(r.error().path, dir / c.file);
        for (const auto& p : parts) {
            EXPECT_TRUE(fs::exists(p)) << p;
        }
        EXPECT_FALSE(fs::is_regular_file(dir / "k"));
    }
}

TEST(EngineAssemble, OnePartIsAPlainCopy) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string content = pattern_bytes(3 * ASSEMBLE_BUFFER_SIZE + 17, 2);
    const fs::path part = dir / "one.bin.part0";
    write_whole_file(part, content);
    auto r = assemble_parts(dir / "one.bin.download_info", {part}, {content.size()},
                            dir / "one.bin", CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_whole_file(dir / "one.bin"), content);
    EXPECT_FALSE(fs::exists(part));
}

TEST(EngineAssemble, MissingPartFailsAndRemovesNothing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<fs::path> parts = {dir / "m.part0", dir / "m.part1", dir / "m.part2"};
    write_whole_file(parts[0], "first");
    write_whole_file(parts[2], "third");
    write_whole_file(dir / "m", "old target");

    auto r =
        assemble_parts(dir / "m.download_info", parts, {5, 5, 5}, dir / "m", CancellationToken{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_TRUE(fs::exists(parts[0]));
    EXPECT_TRUE(fs::exists(parts[2]));
    EXPECT_EQ(read_whole_file(dir / "m"), "old target");
    EXPECT_FALSE(fs::exists(dir / "m.download_info")) << "every part is checked before the join";
}

TEST(EngineAssemble, CancelledBeforeTheFirstPart) {
    test::LogCapture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_whole_file(dir / "c.part0", "data");
    write_whole_file(dir / "c.download_info", "info text");
    CancellationToken token;
    token.cancel();
    auto r = assemble_parts(dir / "c.download_info", {dir / "c.part0"}, {4}, dir / "c", token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(capture.messages(log::target::ASSEMBLE),
              (std::vector<std::string>{"assemble cancelled before opening next part file"}));
    EXPECT_TRUE(fs::exists(dir / "c.part0"));
    EXPECT_FALSE(fs::exists(dir / "c"));
    EXPECT_EQ(read_whole_file(dir / "c.download_info"), "");  // recreated before the first part
}

TEST(EngineAssemble, CancelWhileCopyingNamesThePartAndKeepsEverything) {
    test::LogCapture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<fs::path> parts = {dir / "p.part0", dir / "p.part1", dir / "p.part2"};
    const std::string xs(1000, 'x');
    write_whole_file(parts[0], std::string(100, 'a'));
    write_whole_file(parts[1], xs);
    write_whole_file(parts[2], "last");

    // The third piece written to the output is the middle part's: the job waits there until the
    // test has cancelled.
    CancellationToken token;
    const fs::path info = dir / "p.download_info";
    std::promise<void> reached;
    std::promise<void> go;
    std::shared_future<void> go_future = go.get_future().share();
    auto pieces = std::make_shared<std::atomic<int>>(0);
    platform::set_file_fault_for_testing(
        [&, pieces](platform::FileOp op, const fs::path& path) -> std::optional<int> {
            if ((op == platform::FileOp::Copy || op == platform::FileOp::Write) && path == info &&
                ++*pieces == 3) {
                reached.set_value();
                go_future.wait();
            }
            return std::nullopt;
        });
    auto job = std::async(std::launch::async, [&] {
        return assemble_parts(info, parts, sizes_of(parts), dir / "p", token);
    });
    reached.get_future().wait();
    token.cancel();
    go.set_value();
    auto r = job.get();
    platform::set_file_fault_for_testing({});

    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(capture.messages(log::target::ASSEMBLE),
              (std::vector<std::string>{"assemble cancelled while copying " + parts[1].string()}));
    EXPECT_EQ(read_whole_file(info), std::string(100, 'a') + xs);
    for (auto& p : parts) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_FALSE(fs::exists(dir / "p"));
}

TEST(EngineAssemble, TargetOnAnotherDeviceIsCopiedThenTheJoinRemoved) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    if (!fs::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
    }
    TempDir other("assemble", "/dev/shm");
    ASSERT_TRUE(other.ok());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(other.path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) {
        GTEST_SKIP() << "the temporary folder and /dev/shm are on the same device";
    }
    const std::vector<fs::path> parts = {dir / "x.part0", dir / "x.part1"};
    const std::string first = pattern_bytes(1'500'000, 3);
    write_whole_file(parts[0], first);
    write_whole_file(parts[1], "tail");
    write_whole_file(other / "x", "old");
    auto r = assemble_parts(dir / "x.download_info", parts, sizes_of(parts), other / "x",
                            CancellationToken{});
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_whole_file(other / "x"), first + "tail");
    EXPECT_FALSE(fs::exists(dir / "x.download_info"));
    EXPECT_FALSE(fs::exists(parts[0]));
    EXPECT_FALSE(fs::exists(parts[1]));
}
