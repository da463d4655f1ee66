// Many short runs of the engine driver at once, half of them succeeding and half failing at their
// digest check, and a few failing after their whole back-off for want of a file size, each
// checked for its exit status: a process that ends right after its last status must end cleanly,
// never by a signal or a report of the C library or a sanitizer.
//
// ZELVORA_DRIVER_RUNS sets the number of runs (a long stress run); the default keeps it short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_mirror.hpp"

// Passed to posix_spawn so that each driver inherits this test process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace zelvora::test;

namespace {

// Each Done run must exit with 0, and both failing kinds must exit with 1; anything else, or a
// signal, counts as bad.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
// Looked for as a substring of the last stdout line of a no-size run, so it must match the
// driver's wording exactly.
constexpr const char* SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";
constexpr const char* MISMATCH_TEXT = "Hash mismatch";
// Each of these waits through the whole back-off (about 15 s) before it fails.
constexpr int NO_SIZE_RUNS = 4;

// Falls back to the current directory when ZELVORA_BINARY_DIR is unset; the test asserts the
// result exists before starting anything.
fs::path driver_path() {
    const char* dir = std::getenv("ZELVORA_BINARY_DIR");
    return fs::path(dir != nullptr ? dir : ".") / "zelvora-fetch";
}

// atoi gives 0 for unparsable text, so unset, "abc", "0" and "-5" all give 200, while "50" gives
// 50.
int runs_wanted() {
    const char* v = std::getenv("ZELVORA_DRIVER_RUNS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 200;
}

// Returns the whole file as bytes, or an empty string when nothing could be read.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drops one trailing newline first, so "a\nb\n" yields "b" rather than an empty string; text with
// no newline comes back whole.
std::string last_line(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Keeps only the last 4000 characters, so that a noisy stderr cannot swamp the failure message.
std::string tail(const std::string& text) {
    constexpr size_t KEEP = 4000;
    return text.size() > KEEP ? text.substr(text.size() - KEEP) : text;
}

// Builds the record the driver reads; the no-size runs pass size -1 and an empty hash.
std::string record_json(const std::string& url, int64_t size, const std::string& sha512) {
    return "{\"application_code\":\"ZV9QT\",\"filename\":\"f.bin\",\"product_grpoup\":\"g\","
           "\"description\":\"d\",\"size\":" +
           std::to_string(size) + ",\"version\":\"1\",\"uri_azure_us1\":\"" + url +
           "\",\"hash_sha512\":\"" + sha512 + "\"}";
}

enum class Ending { Done, Mismatch, NoSize };

struct DriverRun {
    fs::path dir;
    Ending ending = Ending::Done;
};

// stdin comes from /dev/null, and stdout and stderr are truncated into files in the run's
// directory, so each run's output can be checked after it exits.
pid_t spawn_driver(const DriverRun& run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (run.dir / "stdout").string(), err = (run.dir / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe = driver_path().string(), rec = (run.dir / "record.json").string(),
                dir = (run.dir / "out").string();
    // These are char arrays because argv needs non-const char*; these arrays and the strings above
    // must stay alive until posix_spawn returns.
    char record_flag[] = "--record", out_flag[] = "--out";
    char* argv[] = {exe.data(), record_flag, rec.data(), out_flag, dir.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn returns -1, which the caller's ASSERT_GT rejects.
    return rc == 0 ? pid : -1;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(DriverExit, ManyShortRunsAtOnceAllEndWithTheirOwnStatus) {
    ASSERT_TRUE(fs::exists(driver_path())) << "driver not built: " << driver_path();
    TestMirror mirror;
    const auto content = FileContent::generated(256 * 1024 + 3, 11);
    mirror.add_file("/ok.bin", content);
    const std::string ok_url = mirror.url("/ok.bin");
    mirror.add_file("/nosize.bin", content);
    Fault closed;
    // The same fault on HEAD and on the GET of bytes 0-0 leaves the no-size runs with no file size
    // from either request.
    closed.raw_response = "";
    mirror.add_fault("/nosize.bin", closed, When{.method = "HEAD"});
    mirror.add_fault("/nosize.bin", closed, When{.method = "GET", .range = "bytes=0-0"});

    // The name includes the test's own pid so that concurrent test processes use separate trees;
    // any leftover tree is removed first.
    const fs::path root = fs::temp_directory_path() / ("zelvora-exit-" + std::to_string(getpid()));
    fs::remove_all(root);
    const int total = runs_wanted() + NO_SIZE_RUNS;
    std::vector<DriverRun> runs(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        DriverRun& r = runs[static_cast<size_t>(i)];
        r.dir = root / std::to_string(i);
        // The slow ones first, so that they run alongside all the others.
        r.ending = i < NO_SIZE_RUNS ? Ending::NoSize : i % 2 == 0 ? Ending::Done : Ending::Mismatch;
        fs::create_directories(r.dir / "out");
        const auto size = static_cast<int64_t>(content.size());
        std::ofstream(r.dir / "record.json")
            << (r.ending == Ending::Done       ? record_json(ok_url, size, content.sha512_hex())
                : r.ending == Ending::Mismatch ? record_json(ok_url, size, std::string(128, 'a'))
                                               : record_json(mirror.url("/nosize.bin"), -1, ""));
    }

    // hardware_concurrency may return 0, so max keeps at least 2 slots; the 4 extra slots stop the
    // slow runs from holding back the rest. With 8 cores the limit is 12.
    const int parallel =
        static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + NO_SIZE_RUNS;
    std::map<pid_t, int> running;
    int next = 0, ended = 0, bad = 0;
    while (ended < total) {
        while (next < total && static_cast<int>(running.size()) < parallel) {
            const pid_t pid = spawn_driver(runs[static_cast<size_t>(next)]);
            ASSERT_GT(pid, 0) << "cannot start the driver";
            running.emplace(pid, next++);
        }
        int status = 0;
        // Waits for whichever child ends first; a wait interrupted by a signal (EINTR) is simply
        // retried.
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid == -1 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(pid, 0);
        auto it = running.find(pid);
        // The ended process must be one of the drivers started here.
        ASSERT_NE(it, running.end());
        const DriverRun& r = runs[static_cast<size_t>(it->second)];
        running.erase(it);
        ++ended;

        const int wanted = r.ending == Ending::Done ? EXIT_DONE : EXIT_FAILED;
        const std::string last = last_line(read_file(r.dir / "stdout"));
        // WIFEXITED rejects any run killed by a signal, whatever its output.
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == wanted;
        if (r.ending == Ending::Done) {
            // A Done run must also leave the whole file in its out directory.
            ok = ok && last.find("\"name\":\"Done\"") != std::string::npos &&
                 fs::file_size(r.dir / "out" / "f.bin") == content.size();
        } else {
            const char* text = r.ending == Ending::Mismatch ? MISMATCH_TEXT : SIZE_TEXT;
            ok = ok && last.find("\"name\":\"Failed\"") != std::string::npos &&
                 last.find(text) != std::string::npos;
        }
        // Every bad run is counted, but only the first five are reported in full.
        if (!ok && ++bad <= 5) {
            ADD_FAILURE() << r.dir << ": " << describe(status) << ", wanted exit status " << wanted
                          << "\nlast status: " << last
                          << "\nstderr (end): " << tail(read_file(r.dir / "stderr"));
        }
    }
    EXPECT_EQ(bad, 0) << "of " << total << " runs";
    // On failure the run directories are kept, so their stdout and stderr can be inspected.
    if (bad == 0) {
        fs::remove_all(root);
    }
}

}  // namespace
