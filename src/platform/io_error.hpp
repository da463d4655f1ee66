#pragma once
// A file-system error as a value: its errno (0 when none applies), its display text, and the
// operation and path it is about, for the log. The display text never holds the operation, so
// that the texts shown to the user stay the file system's own.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelvora::platform {

// The operations of the file layer and of the blocking jobs built on it: what an IoError is
// about, and what the file layer's test hooks are asked about.
enum class FileOp : uint8_t {
    None,  // the error is not about one operation
    Open,
    Read,
    Write,
    Copy,  // a kernel copy between two open files
    Truncate,
    Size,
    Stat,
    Flush,
    Lock,
    Close,
    Rename,
    Remove,
    MakeFolder,
    Hash,      // the digest of a file's bytes
    Assemble,  // the join of the part files as a whole
};

// The operation's name in the log: "open", "read", ...; empty for None.
constexpr std::string_view operation_name(FileOp op) {
    switch (op) {
        case FileOp::None:
            return "";
        case FileOp::Open:
            return "open";
        case FileOp::Read:
            return "read";
        case FileOp::Write:
            return "write";
        case FileOp::Copy:
            return "copy";
        case FileOp::Truncate:
            return "truncate";
        case FileOp::Size:
            return "size";
        case FileOp::Stat:
            return "stat";
        case FileOp::Flush:
            return "flush";
        case FileOp::Lock:
            return "lock";
        case FileOp::Close:
            return "close";
        case FileOp::Rename:
            return "rename";
        case FileOp::Remove:
            return "remove";
        case FileOp::MakeFolder:
            return "mkdir";
        case FileOp::Hash:
            return "hash";
        case FileOp::Assemble:
            return "assemble";
    }
    return "";
}

struct IoError {
    int code = 0;
    std::string text;
    FileOp op = FileOp::None;
    std::filesystem::path path;

    IoError() = default;
    IoError(int code, std::string text, FileOp op = FileOp::None, std::filesystem::path path = {})
        : code(code), text(std::move(text)), op(op), path(std::move(path)) {}

    // From an errno value: "No such file or directory (os error 2)". An EINTR that comes back
    // here is a failure like any other: only `cancelled()` means cancelled.
    static IoError from_errno(int err, FileOp op = FileOp::None, std::filesystem::path path = {}) {
        return IoError(err, fmt::format("{} (os error {})", std::strerror(err), err), op,
                       std::move(path));
    }
    // What a blocking job answers when it finds its cancellation token fired.
    static IoError cancelled() {
        IoError e(EINTR, "cancelled");
        e.cancelled_ = true;
        return e;
    }
    static IoError other(std::string text, FileOp op = FileOp::None,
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
