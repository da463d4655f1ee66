#include "support/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zelvora::test {

std::unique_ptr<LockHolder> LockHolder::start(const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return nullptr;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return nullptr;
    }
    const std::string name = path.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the parent has other threads.
        // Nothing else of the parent's is kept open: an inherited descriptor of a lock file
        // would hold the parent's lock past its release.
        const int low = std::min(ready[1], release[0]);
        const int high = std::max(ready[1], release[0]);
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const char locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        (void)!::write(ready[1], &locked, 1);
        char byte;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    if (pid < 0) {
        ::close(ready[0]);
        ::close(release[1]);
        return nullptr;
    }
    std::unique_ptr<LockHolder> holder(new LockHolder(pid, release[1]));
    char locked = '0';
    ssize_t got;
    do {
        got = ::read(ready[0], &locked, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    return got == 1 && locked == '1' ? std::move(holder) : nullptr;
}

LockHolder::~LockHolder() {
    ::close(release_fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace zelvora::test
