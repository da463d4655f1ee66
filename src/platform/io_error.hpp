#pragma once
// A file-system error as a value: its errno (0 when none applies), its display text, and the
// operation and path it is about, for the log. The display text never holds the operation, so
// that the texts shown to the user stay the file system's own.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelvora::platform {

struct IoError {
    int code = 0;
    std::string text;
    // "open", "read", "write", "truncate", "size", "flush", "lock", "close", "rename", "remove",
    // "copy", "stat", ...; empty when the error is not about one operation.
    std::string op;
    std::filesystem::path path;

    IoError() = default;
    IoError(int code, std::string text, std::string_view op = {}, std::filesystem::path path = {})
        : code(code), text(std::move(text)), op(op), path(std::move(path)) {}

    // From an errno value: "No such file or directory (os error 2)". An EINTR that comes back
    // here is a failure like any other: only `cancelled()` means cancelled.
    static IoError from_errno(int err, std::string_view op = {}, std::filesystem::path path = {}) {
        return IoError(err, fmt::format("{} (os error {})", std::strerror(err), err), op,
                       std::move(path));
    }
    // What a blocking job answers when it finds its cancellation token fired.
    static IoError cancelled() {
        IoError e(EINTR, "cancelled");
        e.cancelled_ = true;
        return e;
    }
    static IoError other(std::string text, std::string_view op = {},
                         std::filesystem::path path = {}) {
        return IoError(0, std::move(text), op, std::move(path));
    }

    bool is_cancelled() const { return cancelled_; }
    // No space, no quota, a read-only file system, no permission: trying again changes nothing.
    bool cannot_be_retried() const {
        return code == ENOSPC || code == EDQUOT || code == EROFS || code == EACCES || code == EPERM;
    }

  private:
    bool cancelled_ = false;
};

}  // namespace zelvora::platform
