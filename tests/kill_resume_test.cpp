// The engine driver is killed with SIGKILL at several points of a download; a second run must
// yield the exact file and resume every chunk where its part file ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_mirror.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace zelvora::test;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t FILE_SIZE = 12 * 1024 * 1024 + 37;
constexpr uint64_t CHUNK = FILE_SIZE / 5;

fs::path driver_path() {
    const char* dir = std::getenv("ZELVORA_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "zelvora-fetch";
}

struct Status {
    std::string phase;
    uint64_t downloaded = 0;
    std::vector<bool> chunk_done;
};

// Enough of the driver's JSON line for these tests.
Status parse_status(const std::string& line) {
    Status s;
    auto name = line.find("\"name\":\"");
    if (name != std::string::npos) {
        auto b = name + 8;
        s.phase = line.substr(b, line.find('"', b) - b);
    }
    auto d = line.find("\"downloaded\":");
    if (d != std::string::npos) {
        s.downloaded = std::stoull(line.substr(d + 13));
    }
    for (size_t p = line.find("\"done\":"); p != std::string::npos;
         p = line.find("\"done\":", p + 1)) {
        s.chunk_done.push_back(line.compare(p + 7, 4, "true") == 0);
    }
    return s;
}

// Runs the driver with its standard error in `log`; calls `kill_when` for every status line and
// kills the driver with SIGKILL when it returns true. Returns the exit status (or -9 when killed).
int run_driver(const fs::path& record, const fs::path& out, const fs::path& log,
               const std::function<bool(const Status&)>& kill_when) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    const std::string log_name = log.string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe = driver_path().string(), rec = record.string(), dir = out.string();
    char* argv[] = {exe.data(), const_cast<char*>("--record"),
                    rec.data(), const_cast<char*>("--out"),
                    dir.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    FILE* in = fdopen(pipefd[0], "r");
    bool killed = false;
    char* buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, in) > 0) {
        if (!killed && kill_when && kill_when(parse_status(buf))) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    free(buf);
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// The end of a driver's log, for the message of a failed run.
std::string tail(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t KEEP = 4000;
    return text.size() > KEEP ? text.substr(text.size() - KEEP) : text;
}

// An empty digest is no digest.
std::string record_json(const std::string& url, const std::string& sha512,
                        uint64_t size = FILE_SIZE) {
    return "{\"application_code\":\"ZV9QT\",\"filename\":\"kill.bin\",\"product_grpoup\":\"g\","
           "\"description\":\"d\",\"size\":" +
           std::to_string(size) + ",\"version\":\"1\",\"uri_azure_us1\":\"" + url +
           "\",\"hash_sha512\":\"" + sha512 + "\"}";
}

uint64_t chunk_start(int i) {
    return i * CHUNK;
}
uint64_t chunk_end(int i) {
    return i == 4 ? FILE_SIZE - 1 : (i + 1) * CHUNK - 1;
}

struct KillPoint {
    const char* name;
    std::function<bool(const Status&)> kill_when;
    bool in_join = false;  // the kill must land while the parts are being joined
    friend void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }
};

class KillResume : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KillResume, SecondRunYieldsTheExactFileAndResumesWherePartsEnd) {
    // A skip would pass unnoticed; the build makes the driver together with this test.
    ASSERT_TRUE(fs::exists(driver_path())) << "driver not built: " << driver_path();
    TestMirror mirror;
    auto content = FileContent::generated(FILE_SIZE, 7);
    mirror.add_file("/kill.bin", content);
    // Slow chunk requests so the kill lands inside the download; chunk 0 stays fast so that it is
    // complete while the others are not.
    Fault slow;
    slow.rate_bytes_per_sec = 2 * 1024 * 1024;
    mirror.add_fault("/kill.bin", slow,
                     When{.method = "GET", .predicate = [](const RecordedRequest& r) {
                              return r.range && *r.range != "bytes=0-0" &&
                                     r.range->rfind("bytes=0-", 0) != 0;
                          }});

    const TempDir dir("kill");
    fs::create_directories(dir / "out");
    auto record = dir / "record.json";
    std::ofstream(record) << record_json(mirror.url("/kill.bin"), content.sha512_hex());

    int first = run_driver(record, dir / "out", dir / "first.log", GetParam().kill_when);
    ASSERT_EQ(first, -SIGKILL) << "the first run was not killed\n" << tail(dir / "first.log");

    std::vector<uint64_t> sizes(5, 0);
    for (int i = 0; i < 5; ++i) {
        auto p = dir / "out" / ("kill.bin.part" + std::to_string(i));
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        sizes[i] = ec ? 0 : n;
        ASSERT_LE(sizes[i], chunk_end(i) - chunk_start(i) + 1);
    }
    if (GetParam().in_join) {
        // Every part complete and still there, no target yet: the join had begun, not ended.
        EXPECT_FALSE(fs::exists(dir / "out" / "kill.bin")) << "the kill came after the join";
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(sizes[i], chunk_end(i) - chunk_start(i) + 1) << "part " << i;
        }
    }

    mirror.clear_faults();
    mirror.clear_requests();
    int second = run_driver(record, dir / "out", dir / "second.log", nullptr);
    ASSERT_EQ(second, 0) << tail(dir / "second.log");
    EXPECT_EQ(file_digest_hex(DigestAlgorithm::Sha512, dir / "out" / "kill.bin"),
              content.sha512_hex());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(fs::exists(dir / "out" / ("kill.bin.part" + std::to_string(i))));
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "kill.bin.download_info"));

    bool parts_were_joined =
        fs::exists(dir / "out" / "kill.bin") && sizes == std::vector<uint64_t>(5, 0);
    if (!parts_were_joined) {
        // Every incomplete chunk is asked for from where its part file ends, and only from there.
        auto reqs = mirror.requests_for("/kill.bin");
        for (int i = 0; i < 5; ++i) {
            uint64_t len = chunk_end(i) - chunk_start(i) + 1;
            std::string expected = "bytes=" + std::to_string(chunk_start(i) + sizes[i]) + "-" +
                                   std::to_string(chunk_end(i));
            bool asked = false;
            for (const auto& r : reqs) {
                if (r.method == "GET" && r.range && *r.range == expected) {
                    asked = true;
                }
                if (r.method == "GET" && r.range && *r.range != "bytes=0-0") {
                    std::string prefix = "bytes=" + std::to_string(chunk_start(i)) + "-";
                    if (sizes[i] > 0 && r.range->rfind(prefix, 0) == 0) {
                        ADD_FAILURE() << "chunk " << i << " asked again from its start";
                    }
                }
            }
            EXPECT_EQ(asked, sizes[i] < len) << "chunk " << i << " expected " << expected;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillResume,
    ::testing::Values(KillPoint{"MidChunk",
                                [](const Status& s) {
                                    return s.phase == "Downloading" &&
                                           s.downloaded > FILE_SIZE * 3 / 10;
                                }},
                      KillPoint{"BetweenChunks",
                                [](const Status& s) {
                                    return s.phase == "Downloading" && s.chunk_done.size() == 5 &&
                                           s.chunk_done[0] && !s.chunk_done[4];
                                }},
                      KillPoint{"DuringJoin",
                                [](const Status& s) { return s.phase == "Assembling"; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A mirror without ranges answers the single chunk with a page of unknown length, bigger than
// the chunk task's flush point, and the driver is killed once part of it is on disk. The next
// run, against an honest mirror without ranges, must not take those bytes for the file's: it
// ends with the exact file, also when the record gives no digest to catch them.
class KillDuringAnUnconfirmedAnswer : public ::testing::TestWithParam<bool> {};

TEST_P(KillDuringAnUnconfirmedAnswer, SecondRunYieldsTheExactFile) {
    ASSERT_TRUE(fs::exists(driver_path())) << "driver not built: " << driver_path();
    constexpr uint64_t SIZE = 4 * 1024 * 1024 + 11;
    constexpr uint64_t FLUSH_POINT = 512 * 1024;
    TestMirror mirror;
    auto content = FileContent::generated(SIZE, 8);
    mirror.add_file("/kill.bin", content);
    const auto serve_without_ranges = [&] {
        Fault head;
        head.headers = {header_removed("Accept-Ranges")};
        mirror.add_fault("/kill.bin", head, When{.method = "HEAD"});
        Fault whole;
        whole.ignore_range = true;
        mirror.add_fault("/kill.bin", whole, When{.method = "GET"});
    };
    serve_without_ranges();
    std::string page;
    while (page.size() < 3 * 1024 * 1024) {
        page += "<html><body>Sign in to use this network</body></html>\n";
    }
    Fault portal;
    portal.status = 200;
    portal.ignore_range = true;
    portal.body = page;
    portal.headers = {header_removed("Content-Length")};
    portal.rate_bytes_per_sec = 1024 * 1024;
    mirror.add_fault("/kill.bin", portal,
                     When{.method = "GET", .predicate = [](const RecordedRequest& r) {
                              return r.range != "bytes=0-0";
                          }});

    const TempDir dir("kill");
    fs::create_directories(dir / "out");
    auto record = dir / "record.json";
    std::ofstream(record) << record_json(mirror.url("/kill.bin"),
                                         GetParam() ? content.sha512_hex() : "", SIZE);
    const fs::path part = dir / "out" / "kill.bin.part0";

    int first = run_driver(record, dir / "out", dir / "first.log", [&](const Status&) {
        std::error_code ec;
        const auto size = fs::file_size(part, ec);
        return !ec && size >= FLUSH_POINT;
    });
    ASSERT_EQ(first, -SIGKILL) << "the first run was not killed\n" << tail(dir / "first.log");
    std::ifstream in(part, std::ios::binary);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(left.size(), FLUSH_POINT);
    ASSERT_TRUE(page.compare(0, left.size(), left) == 0) << "the page's bytes are on disk";

    mirror.clear_faults();
    serve_without_ranges();
    int second = run_driver(record, dir / "out", dir / "second.log", nullptr);
    ASSERT_EQ(second, 0) << tail(dir / "second.log");
    EXPECT_EQ(file_digest_hex(DigestAlgorithm::Sha512, dir / "out" / "kill.bin"),
              content.sha512_hex());
    EXPECT_FALSE(fs::exists(part));
}

INSTANTIATE_TEST_SUITE_P(Records, KillDuringAnUnconfirmedAnswer, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "WithDigest" : "WithoutDigest");
                         });

}  // namespace
