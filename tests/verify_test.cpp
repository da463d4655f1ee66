// The hash verification of a finished file: digests by algorithm name, its statuses and
// cancellation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "downloader/verify.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/status_log.hpp"
#include "support/temp_dir.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace zelvora::test;
using namespace std::chrono_literals;
using platform::CancellationToken;

namespace {

constexpr const char* MIB_SHA512 =
    "67dad569eefc986a3b2424f5516d5a0284bb53d7b52d75f5ed881a6830a95765"
    "ccc82bc48752fb693422579f11dc9a400561ec1885af9eeef703dbbd312d4fd0";
constexpr const char* MIB_SHA256 =
    "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769";
// 50 MiB of zero bytes: 200 reads, two to each percentage point.
constexpr uint64_t ZEROS_SIZE = 200 * HASH_BUFFER_SIZE;
constexpr const char* ZEROS_SHA256 =
    "8565a714dca840f8652c5bae9249ab05f5fb5a4f9f13fbe23304b10f68252da2";
constexpr const char* EMPTY_SHA512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string mib_content() {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

std::vector<double> percentages(const StatusLog& log) {
    std::vector<double> out;
    for (auto& e : log.entries()) {
        out.push_back(e.status.speed);
    }
    return out;
}

}  // namespace

TEST(EngineVerify, DigestsAndStatusesByAlgorithmName) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_whole_file(dir / "mib", mib_content());
    write_whole_file(dir / "empty", "");
    // Sparse: the many reads cost no disk.
    write_whole_file(dir / "zeros", "");
    std::filesystem::resize_file(dir / "zeros", ZEROS_SIZE);
    struct Case {
        const char* file;
        const char* algorithm;
        const char* digest;
        std::vector<double> statuses;
    };
    const std::vector<double> quarters = {25, 50, 75, 100};
    std::vector<double> fives;
    for (int p = 5; p <= 100; p += 5) {
        fives.push_back(p);
    }
    const std::vector<Case> cases = {
        {"mib", "sha512", MIB_SHA512, quarters},  {"mib", "sha256", MIB_SHA256, quarters},
        {"mib", "SHA512", MIB_SHA256, quarters},  {"mib", "md5", MIB_SHA256, quarters},
        {"empty", "sha512", EMPTY_SHA512, {}},    {"empty", "sha384", EMPTY_SHA256, {}},
        {"zeros", "sha256", ZEROS_SHA256, fives},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.algorithm);
        StatusChannel ch;
        auto r = verify_file_hash(dir / c.file, CancellationToken{}, c.algorithm, ch.tx(),
                                  ch.repaint, 1'048'576, 2'000'000);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, c.digest);
        EXPECT_EQ(percentages(*ch.log), c.statuses);
        for (auto& e : ch.log->entries()) {
            DownloadStatus expected;
            expected.phase = DownloadPhase::verifying();
            expected.downloaded = 1'048'576;
            expected.total = 2'000'000;
            expected.speed = e.status.speed;
            EXPECT_EQ(e.status, expected);
        }
    }
}

TEST(EngineVerify, CancelWhileHashing) {
    test::LogCapture capture;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_whole_file(dir / "mib", mib_content());
    StatusChannel ch;
    CancellationToken token;
    ch.log->on_repaint = [token](const DownloadStatus&) { token.cancel(); };
    auto r = verify_file_hash(dir / "mib", token, "sha512", ch.tx(), ch.repaint, 1, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(percentages(*ch.log), std::vector<double>{25});
    EXPECT_EQ(capture.messages(log::target::VERIFY),
              std::vector<std::string>{"hash verification cancelled"});
    EXPECT_EQ(level_of(capture, "hash verification cancelled"), log::Level::Warn);
}

TEST(EngineVerify, MissingFileAndPanickedJob) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    StatusChannel ch;
    auto r =
        verify_file_hash(dir / "absent", CancellationToken{}, "sha256", ch.tx(), ch.repaint, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_EQ(ch.log->count(), 0u);

    const platform::JoinError panic{platform::JoinError::Kind::Panicked, "task 9 panicked"};
    EXPECT_EQ(verify_panic_error(panic),
              DownloadError::other("hash verification thread panicked: task 9 panicked"));
}
