#include "platform/gui/launcher.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/thread_set.hpp"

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

// glibc 2.36's <sys/pidfd.h> declares pidfd_open() without C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the launched programs, each on a thread of its own that also watches the stop signal:
// a thread blocked in waitpid() could not be ended, and a program the user keeps open would keep
// it alive past the end of `main`.
class Reapers {
  public:
    static Reapers& instance() {
        // Never destroyed: a stop may come from the last moments of the process.
        static Reapers* reapers = new Reapers();
        return *reapers;
    }

    void watch(pid_t pid) {
        reap_unwatched();
        const int pidfd = stop_fd_ >= 0 ? open_pidfd(pid) : -1;
        bool started = false;
        if (pidfd >= 0) {
            try {
                started = threads_.start([this, pid, pidfd] { wait_for(pid, pidfd); });
            } catch (const std::system_error&) {
            }
            if (!started) {
                close(pidfd);
            }
        }
        if (!started) {
            std::lock_guard lock(mutex_);
            unwatched_.push_back(pid);
        }
    }

    void stop() {
        if (stop_fd_ >= 0) {
            const uint64_t one = 1;
            while (write(stop_fd_, &one, sizeof one) == -1 && errno == EINTR) {
            }
        }
        threads_.join_all();
        reap_unwatched();
    }

  private:
    Reapers() : stop_fd_(eventfd(0, EFD_CLOEXEC)) {}

    void wait_for(pid_t pid, int pidfd) {
        std::array<pollfd, 2> fds{pollfd{pidfd, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
        for (;;) {
            const int n = poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                int status = 0;
                while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
                }
            }
            break;  // the program ended, the stop came, or poll failed: nothing left to wait for
        }
        close(pidfd);
    }

    // Programs without a thread of their own: reaped when they are found ended, so that a zombie
    // lasts only until the next launch or the stop.
    void reap_unwatched() {
        std::lock_guard lock(mutex_);
        std::erase_if(unwatched_, [](pid_t pid) {
            int status = 0;
            pid_t r = 0;
            while ((r = waitpid(pid, &status, WNOHANG)) == -1 && errno == EINTR) {
            }
            return r != 0;
        });
    }

    const int stop_fd_;
    platform::ThreadSet threads_;
    std::mutex mutex_;
    std::vector<pid_t> unwatched_;
};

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
    Reapers::instance().watch(pid);
}

void stop_waiting_for_launched() {
    Reapers::instance().stop();
}

}  // namespace zelvora::gui
