// The real program's fatal start-up paths, run as separate processes: without a display, with a
// built-in icon that cannot be decoded (a copy of the program linked with a broken one), and with
// its standard error stream on a pipe whose reader has gone.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path program(const char* name) {
    const char* dir = std::getenv("ZELVORA_BINARY_DIR");
    return fs::path(dir != nullptr ? dir : ".") / name;
}

// The environment of this process without a display, with the given log level.
std::vector<std::string> headless_environment(const std::string& level) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
            entry.starts_with("ZELVORA_LOG=") || entry.starts_with("ASAN_OPTIONS=") ||
            entry.starts_with("LSAN_OPTIONS=")) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("ZELVORA_LOG=" + level);
    // Sanitizer builds: the libraries' own leaks at a fatal exit are not this test's concern.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("LSAN_OPTIONS=detect_leaks=0");
    return env;
}

struct Outcome {
    int status = 0;
    std::string stderr_text;
};

// Runs `exe` with the environment and stderr on a pipe; with `drop_reader` the pipe's read end
// is closed before the program starts, so its writes to stderr fail.
Outcome run(const fs::path& exe, const std::vector<std::string>& env, bool drop_reader = false) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    if (drop_reader) {
        close(fds[0]);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Outcome out;
    EXPECT_EQ(spawned, 0) << path;
    if (!drop_reader) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                break;
            }
            out.stderr_text.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
    }
    if (spawned == 0) {
        while (waitpid(pid, &out.status, 0) == -1 && errno == EINTR) {
        }
    }
    return out;
}

std::string last_line(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') {
        t.pop_back();
    }
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(ProgramExit, NoDisplayEndsWith101AfterTheIconRecord) {
    const Outcome out = run(program("zelvora-downloader"), headless_environment("info"));
    ASSERT_TRUE(WIFEXITED(out.status)) << out.status;
    EXPECT_EQ(WEXITSTATUS(out.status), 101);
    EXPECT_NE(out.stderr_text.find("[INFO] window icon loaded from app.ico\n"), std::string::npos)
        << out.stderr_text;
    EXPECT_TRUE(last_line(out.stderr_text).starts_with("failed to start the GUI: "))
        << out.stderr_text;
}

TEST(ProgramExit, UndecodableIconEndsWith101WithItsMessageAlone) {
    const Outcome out =
        run(program("tests/zelvora-downloader-broken-icon"), headless_environment("info"));
    ASSERT_TRUE(WIFEXITED(out.status)) << out.status;
    EXPECT_EQ(WEXITSTATUS(out.status), 101);
    EXPECT_EQ(out.stderr_text, "failed to load app.ico window icon\n");
}

TEST(ProgramExit, StderrWithoutAReaderDoesNotEndTheProgram) {
    const Outcome out = run(program("zelvora-downloader"), headless_environment("debug"), true);
    EXPECT_FALSE(WIFSIGNALED(out.status)) << "signal " << WTERMSIG(out.status);
    ASSERT_TRUE(WIFEXITED(out.status));
    EXPECT_EQ(WEXITSTATUS(out.status), 101);
}

}  // namespace
