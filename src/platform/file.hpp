#pragma once
// Every file operation of the product goes through here. Files found in the output folder are not
// trusted: no open follows a symbolic link or blocks on a FIFO or device, and only regular files
// are taken. Interrupted system calls are repeated.
//
// Supports:
//  - reading, writing and appending, kernel copies between two open files, sizes, identities
//    (device and inode), data flushes and flushes of a folder after a rename or removal;
//  - replacing a file's contents whole (written aside, flushed and renamed over it), creating
//    folders, reading a file of the system reached through symbolic links (a font);
//  - an exclusive advisory lock of an open file, tried without waiting;
//  - failures injected by tests into opens, writes, copies, flushes and renames, before the call
//    or, for flushes, in place of what the call answered.
// Does not:
//  - guard the folders on the way: only a path's last component is kept from being followed;
//  - list or remove folders (write_text_file cuts the file and writes it in place);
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
    friend IoResult replace_file(const std::filesystem::path&, std::string_view);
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
// The file holds either its old contents or the whole of `text`, whenever the program or the
// machine stops: the text goes to a new name in the same folder, is flushed and renamed over
// the file. A failure before the rename leaves the file as it was and the new name gone; a
// failed flush of the folder after it leaves the new text, which a crash may still undo.
[[nodiscard]] IoResult replace_file(const std::filesystem::path& path, std::string_view text);
// Up to `limit` bytes of a regular file; more than that is an error.
[[nodiscard]] std::expected<std::string, IoError> read_small_file(const std::filesystem::path& path,
                                                                  size_t limit);
// The same for a file that the system provides (a font found by fontconfig), where a symbolic
// link to it is the norm: the links are resolved first, and what they lead to must be a regular
// file.
[[nodiscard]] std::expected<std::string, IoError> read_system_file(
    const std::filesystem::path& path, size_t limit);
// The folder and the folders on its way; those that exist already are no error.
[[nodiscard]] IoResult make_folders(const std::filesystem::path& folder);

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
// system would. The hook gets the operation (Open, Write, Copy, Truncate, Flush, Rename or Lock)
// and the path and returns the errno to fail with (the call is then not made) or none.
using FileFaultHook = std::function<std::optional<int>(FileOp, const std::filesystem::path&)>;
void set_file_fault_for_testing(FileFaultHook hook);
// Test-only: replaces what a flush answered, as a disk that fails the write-back would. The call
// is made; the hook gets the operation (Flush), the path (the folder's for a folder flush) and
// the call's errno (0 for success) and returns the errno to go on with, or none to keep it.
using FileResultHook =
    std::function<std::optional<int>(FileOp, const std::filesystem::path&, int result)>;
void set_file_result_for_testing(FileResultHook hook);

}  // namespace zelvora::platform
