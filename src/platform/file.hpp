#pragma once
// Every file operation of the product goes through here. Files found in the output folder are not
// trusted: no open follows a symbolic link or blocks on a FIFO or device, and only regular files
// are taken. Interrupted system calls are repeated.
//
// Supports:
//  - reading, writing and appending, kernel copies between two open files, sizes, identities
//    (device and inode), data flushes and flushes of a folder after a rename or removal;
//  - an exclusive advisory lock of an open file, tried without waiting;
//  - failures injected by tests into opens, writes, flushes and renames.
// Does not:
//  - guard the folders on the way: only a path's last component is kept from being followed;
//  - create, list or remove folders, or replace a file's contents atomically (write_text_file
//    cuts the file and writes it in place);
//  - build outside Linux: the calls are POSIX, and the executable's path comes from /proc.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace zelvora::platform {

using IoResult = std::expected<void, IoError>;

enum class OpenMode {
    Read,            // an existing file, for reading
    Append,          // an existing file, for appending only; never created
    CreateTruncate,  // for writing, created when missing, cut to length 0
    CreateKeep,      // for reading and writing, created when missing, kept as it is
};

// Identity of a file on its device, to tell whether a path still names an open file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

enum class LockOutcome {
    Locked,
    HeldElsewhere,  // another open file holds the lock
    Unsupported,    // the file system gives no such lock
};

// An open regular file; closed with the value.
class File {
  public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // 0 at the end of the file.
    [[nodiscard]] std::expected<size_t, IoError> read(std::span<uint8_t> into);
    // Writes everything, continuing after short writes; a write that takes nothing is an error.
    [[nodiscard]] IoResult write_all(std::span<const uint8_t> bytes);
    [[nodiscard]] IoResult write_all(std::string_view text);
    // Up to `max` bytes from `in`'s position to this file's, copied by the kernel. None when the
    // kernel cannot copy between these two files (nothing was copied then).
    [[nodiscard]] std::optional<std::expected<size_t, IoError>> copy_from(File& in, size_t max);
    // Cuts the file to `length` bytes (or extends it with zero bytes); an append-only file
    // goes on writing at the new end.
    [[nodiscard]] IoResult truncate(uint64_t length);
    [[nodiscard]] std::expected<uint64_t, IoError> size() const;
    FileId id() const;
    // Data to the disk; a file system that cannot flush at all is not an error.
    [[nodiscard]] IoResult flush_data();
    // Hints; their failure changes nothing.
    void start_writeback(uint64_t offset, uint64_t length);
    void advise_sequential();
    // An exclusive advisory lock of the open file, without waiting. Some file systems (network
    // mounts among them) cannot lock at all: that is an outcome of its own, not an error.
    [[nodiscard]] std::expected<LockOutcome, IoError> try_lock_exclusive();
    // Closes now and reports the outcome, which the destructor would swallow.
    [[nodiscard]] IoResult close();

  private:
    friend std::expected<File, IoError> open_file(const std::filesystem::path&, OpenMode);
    File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// Anything but a regular file (a symbolic link, even a dangling one, a FIFO, a device, a folder)
// is refused with an error that names the path.
[[nodiscard]] std::expected<File, IoError> open_file(const std::filesystem::path& path,
                                                     OpenMode mode);

// Size of a regular file, without following a symbolic link.
[[nodiscard]] std::expected<uint64_t, IoError> file_size(const std::filesystem::path& path);
// The identity of what the path names now, without following a symbolic link.
[[nodiscard]] std::expected<FileId, IoError> file_id(const std::filesystem::path& path);
// True when the path names anything, a dangling symbolic link included; an unreadable entry
// counts as absent.
bool path_exists(const std::filesystem::path& path);

// Creates or cuts the file and writes the whole text.
[[nodiscard]] IoResult write_text_file(const std::filesystem::path& path, std::string_view text);
// Up to `limit` bytes of a regular file; more than that is an error.
[[nodiscard]] std::expected<std::string, IoError> read_small_file(const std::filesystem::path& path,
                                                                  size_t limit);

// Replaces `to`. EXDEV comes back as it is, for the caller to copy instead.
[[nodiscard]] IoResult rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
// Removes the name itself (a symbolic link, not what it points to).
[[nodiscard]] IoResult remove_file(const std::filesystem::path& path);
// Makes renames and removals in the folder of `file` durable. A folder that cannot be opened
// for reading cannot be flushed; that is not an error.
[[nodiscard]] IoResult flush_folder_of(const std::filesystem::path& file);

std::optional<std::filesystem::path> executable_path();

// Test-only: makes chosen operations fail with an errno, as a full disk or a read-only file
// system would. The hook gets the operation and the path and returns the errno or none.
enum class FileOp { Open, Write, Truncate, Flush, Rename, Lock };
using FileFaultHook = std::function<std::optional<int>(FileOp, const std::filesystem::path&)>;
void set_file_fault_for_testing(FileFaultHook hook);

}  // namespace zelvora::platform
