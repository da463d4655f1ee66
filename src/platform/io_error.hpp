#pragma once
// A file-system error as a value: its errno (0 when none applies) and its display text.
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace zelvora::platform {

struct IoError {
    int code = 0;
    std::string text;
    bool interrupted = false;

    // From an errno value: "No such file or directory (os error 2)".
    static IoError from_errno(int err) {
        return IoError{err, fmt::format("{} (os error {})", std::strerror(err), err), err == EINTR};
    }
    // What a blocking job answers when it finds its cancellation token fired.
    static IoError cancelled() { return IoError{EINTR, "cancelled", true}; }
    static IoError other(std::string text) { return IoError{0, std::move(text), false}; }

    bool is_interrupted() const { return interrupted; }
    // No space, no quota, a read-only file system, no permission: trying again changes nothing.
    bool cannot_be_retried() const {
        return code == ENOSPC || code == EDQUOT || code == EROFS || code == EACCES || code == EPERM;
    }
};

}  // namespace zelvora::platform
