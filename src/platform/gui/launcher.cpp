#include "platform/gui/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

extern char** environ;

namespace zelvora::gui {

namespace {

// The program ignores SIGPIPE for its own writes; a launched program gets the default back, as
// it would from a shell.
bool spawn_with_default_signals(pid_t& pid, char* program, char** argv) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return false;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    bool ok = posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF) == 0;
    ok = ok && posix_spawnp(&pid, program, nullptr, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    return ok;
}

void reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

void open_url(std::string url) {
    char program[] = "xdg-open";
    char* argv[] = {program, url.data(), nullptr};
    pid_t pid = 0;
    if (!spawn_with_default_signals(pid, program, argv)) {
        return;
    }
    // Without a recognised desktop xdg-open runs the handler in the foreground for as long as
    // the user keeps it open, so the wait happens off the caller's thread.
    try {
        std::thread(reap, pid).detach();
    } catch (const std::system_error&) {
        reap(pid);
    }
}

}  // namespace zelvora::gui
