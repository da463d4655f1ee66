#pragma once
// A second process that holds the advisory lock of a file, as another program's download holds
// its target, until the value is dropped.
#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace zelvora::test {

class LockHolder {
  public:
    // None when the child could not create or lock the file. Returns once the lock is held.
    static std::unique_ptr<LockHolder> start(const std::filesystem::path& path);
    // Lets go of the lock and waits for the child's end.
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

  private:
    LockHolder(pid_t pid, int release_fd) : pid_(pid), release_fd_(release_fd) {}
    pid_t pid_;
    int release_fd_;  // the child holds the lock until this end is closed
};

}  // namespace zelvora::test
