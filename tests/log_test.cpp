#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using namespace zelvora::log;

TEST(Log, LevelWords) {
    struct Case {
        std::optional<std::string_view> value;
        Level level;
    };
    const Case cases[] = {
        {std::nullopt, Level::Debug}, {"", Level::Debug},      {"off", Level::Off},
        {"OFF", Level::Off},          {"error", Level::Error}, {"warn", Level::Warn},
        {"INFO", Level::Info},        {"Info", Level::Info},   {"info", Level::Info},
        {"debug", Level::Debug},      {"TrAcE", Level::Trace}, {"warning", Level::Debug},
        {" info", Level::Debug},      {"info ", Level::Debug}, {"\xff\xfe", Level::Debug},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_from_value(c.value), c.level) << (c.value ? *c.value : "<unset>");
    }
}

TEST(Log, TimeField) {
    constexpr int64_t epoch = 116'444'736'000'000'000;
    EXPECT_EQ(time_field(epoch + 123'456'000), "12.346");
    EXPECT_EQ(time_field(epoch), "0.000");
    EXPECT_EQ(time_field(epoch - 1), "0.000");
    EXPECT_EQ(time_field(0), "0.000");
    EXPECT_EQ(time_field(epoch + 17'000'000'000'000'000 + 9'999'999),
              "1700000001.000");  // rounded to three decimals
    EXPECT_EQ(time_field(epoch + 17'000'000'000'000'000 + 10'000), "1700000000.001");
}

TEST(Log, LineFormat) {
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(12'346));
    EXPECT_EQ(format_log_line(Level::Warn, "cancel requested", t),
              "[12.346] [WARN] cancel requested");
    EXPECT_EQ(format_log_line(Level::Info, "x", t), "[12.346] [INFO] x");
    EXPECT_EQ(level_word(Level::Error), "ERROR");
    EXPECT_EQ(level_word(Level::Debug), "DEBUG");
    EXPECT_EQ(level_word(Level::Trace), "TRACE");
}

TEST(Log, TargetFilter) {
    EXPECT_TRUE(target_enabled("ZelvoraDownloaderV3"));
    EXPECT_TRUE(target_enabled("ZelvoraDownloaderV3::app::actions"));
    EXPECT_FALSE(target_enabled("ZelvoraDownloaderV3x"));
    EXPECT_FALSE(target_enabled("ZelvoraDownloaderV3:app"));
    EXPECT_FALSE(target_enabled("hyper::client"));
    EXPECT_FALSE(target_enabled(""));
}

TEST(Log, SecondInstallFails) {
    ASSERT_TRUE(init_logger(Level::Off).has_value());
    auto second = init_logger(Level::Debug);
    ASSERT_FALSE(second.has_value());
    EXPECT_FALSE(second.error().empty());
    EXPECT_FALSE(enabled(Level::Error));  // "off" writes nothing and formats nothing
}

namespace {

// A stream whose first `failures` writes fail as a pipe without a reader does.
struct FlakyStream {
    int failures = 0;
    std::vector<std::string> writes;
};

ssize_t flaky_write(void* cookie, const char* data, size_t size) {
    auto* stream = static_cast<FlakyStream*>(cookie);
    if (stream->failures > 0) {
        --stream->failures;
        errno = EPIPE;
        return 0;  // a cookie stream's way of saying "error"
    }
    stream->writes.emplace_back(data, size);
    return static_cast<ssize_t>(size);
}

std::vector<std::string> lines_written(int failures, const std::vector<std::string>& lines,
                                       std::vector<bool>& results) {
    FlakyStream stream{failures, {}};
    std::FILE* file = fopencookie(&stream, "w", {nullptr, flaky_write, nullptr, nullptr});
    EXPECT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    for (const auto& line : lines) {
        results.push_back(write_line(file, line));
    }
    std::fclose(file);
    return stream.writes;
}

}  // namespace

TEST(Log, ALineThatCannotBeWrittenIsReportedOnceAndLost) {
    const std::vector<std::string> lines = {"[1.000] [INFO] a\n", "[2.000] [INFO] b\n"};
    std::vector<bool> results;
    EXPECT_EQ(lines_written(1, lines, results),
              (std::vector<std::string>{"log write failed: Broken pipe\n", "[2.000] [INFO] b\n"}));
    EXPECT_EQ(results, (std::vector<bool>{false, true}));

    // The report fails as well: one try only, and the next line is written again.
    results.clear();
    EXPECT_EQ(lines_written(2, lines, results), (std::vector<std::string>{"[2.000] [INFO] b\n"}));
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
}
