// The GTK thread of the folder dialog at the end of the process, on a display of its own (Xvfb).
#include "platform/gui/folder_dialog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/runtime.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace zelvora;

namespace {

bool gtk_thread_alive() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zelvora-gtk") {
            return true;
        }
    }
    return false;
}

// An X server for this test alone; its display number comes back on a pipe.
class Display {
  public:
    Display() {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string fd = std::to_string(fds[1]);
        char program[] = "Xvfb", displayfd[] = "-displayfd", nolisten[] = "-nolisten",
             tcp[] = "tcp";
        std::string fd_arg = fd;
        char* argv[] = {program, displayfd, fd_arg.data(), nolisten, tcp, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", 1, 0);
        if (posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buf[32];
        ssize_t n = 0;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            number_.append(buf, static_cast<size_t>(n));
            if (number_.find('\n') != std::string::npos) {
                break;
            }
        }
        close(fds[0]);
        if (const auto nl = number_.find('\n'); nl != std::string::npos) {
            number_.resize(nl);
        } else {
            number_.clear();
        }
    }
    ~Display() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
            }
        }
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    // ":N", or empty when no server runs.
    std::string name() const { return number_.empty() ? std::string() : ":" + number_; }

  private:
    pid_t pid_ = 0;
    std::string number_;
};

// Closing the window while the dialog is asked for: the pick's task ends with the runtime, and
// the GTK thread, which would otherwise run on past `main`, is joined.
TEST(FolderDialog, StoppingEndsTheGtkThreadWithAPickUnderWay) {
    Display display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start (scripts/install-deps)";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No desktop portal: GTK shows its own dialog.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    auto rt = platform::Runtime::build().value();
    auto pick = rt->handle().spawn([] { return gui::pick_folder(fs::temp_directory_path()); });
    ASSERT_TRUE(zelvora::test::wait_until(gtk_thread_alive));
    rt.reset();
    const auto picked = pick.join();
    ASSERT_FALSE(picked.has_value());
    EXPECT_TRUE(picked.error().is_cancelled());

    gui::stop_folder_dialog();
    // A joined thread can still be listed for a moment while the system finishes its exit.
    EXPECT_TRUE(zelvora::test::wait_until([] { return !gtk_thread_alive(); }))
        << "the GTK thread runs on after the stop";
}

}  // namespace
