// The desktop launcher's waits at the end of the process.
#include "platform/gui/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/thread_count.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program the user keeps open: the end of the process must neither wait for it nor leave a
// thread behind that still does.
TEST(Launcher, StoppingLeavesTheProgramRunningAndNoWaitingThread) {
    const fs::path dir =
        fs::temp_directory_path() / ("zelvora-launcher-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        script
            << "#!/bin/sh\n"
            << "cd '" << dir.string() << "'\n"
            << "printf '%s' \"$$\" > pid.tmp && mv pid.tmp pid\n"
            << "i=0; while [ ! -e release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
            << ": > exited\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "bin").string().append(":").append(old_path).c_str(), 1);
    const auto threads_before = zelvora::test::baseline_thread_count();

    zelvora::gui::open_url("mailto:someone@example.invalid");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(zelvora::test::wait_until([&] { return fs::exists(dir / "pid"); }));
    const pid_t pid = std::stoi(read_text(dir / "pid"));

    zelvora::gui::stop_waiting_for_launched();
    EXPECT_FALSE(fs::exists(dir / "exited")) << "the stop waited for the program";
    EXPECT_TRUE(zelvora::test::thread_count_settles_at(threads_before))
        << "threads: " << zelvora::test::process_thread_count() << ", before: " << threads_before;

    std::ofstream{dir / "release"};
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    EXPECT_TRUE(fs::exists(dir / "exited"));
    fs::remove_all(dir);
}

}  // namespace
