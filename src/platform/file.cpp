#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/eintr.hpp"
#include "platform/expected.hpp"

namespace zelvora::platform {

namespace {

std::atomic<bool> fault_hook_set{false};
std::mutex fault_hook_mutex;
std::shared_ptr<const FileFaultHook> fault_hook;

// The hook runs outside the lock, so that a test's hook may wait.
std::optional<int> injected_fault(FileOp op, const std::filesystem::path& path) {
    if (!fault_hook_set.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::shared_ptr<const FileFaultHook> hook;
    {
        std::lock_guard lock(fault_hook_mutex);
        hook = fault_hook;
    }
    return hook && *hook ? (*hook)(op, path) : std::nullopt;
}

std::unexpected<IoError> last_error(std::string_view op, const std::filesystem::path& path) {
    return std::unexpected(IoError::from_errno(errno, op, path));
}

std::unexpected<IoError> fault(int err, std::string_view op, const std::filesystem::path& path) {
    return std::unexpected(IoError::from_errno(err, op, path));
}

IoError not_regular(std::string_view op, const std::filesystem::path& path) {
    return IoError(ELOOP, fmt::format("not a regular file: {}", path.string()), op, path);
}

// Refused by file systems that cannot flush at all; that loses nothing a flush would have kept,
// while a real failure (EIO) means the data may not be on the disk.
bool flush_unsupported(int err) {
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS || err == ENOSYS;
}

// What file systems without advisory locks answer (some network mounts among them).
bool lock_unsupported(int err) {
    return err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

int open_flags(OpenMode mode) {
    // O_NONBLOCK keeps an open of a FIFO or device from waiting; a regular file ignores it.
    const int safe = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read:
            return O_RDONLY | safe;
        case OpenMode::Append:
            return O_WRONLY | O_APPEND | safe;
        case OpenMode::CreateTruncate:
            return O_WRONLY | O_CREAT | safe;
        case OpenMode::CreateKeep:
            return O_RDWR | O_CREAT | safe;
    }
    return O_RDONLY | safe;
}

[[nodiscard]] std::expected<struct stat, IoError> lstat_path(const std::filesystem::path& path,
                                                             std::string_view op) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return last_error(op, path);
    }
    return st;
}

}  // namespace

File::~File() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::expected<size_t, IoError> File::read(std::span<uint8_t> into) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd_, into.data(), into.size()); });
    if (n < 0) {
        return last_error("read", path_);
    }
    return static_cast<size_t>(n);
}

IoResult File::write_all(std::span<const uint8_t> bytes) {
    if (const auto err = injected_fault(FileOp::Write, path_)) {
        return fault(*err, "write", path_);
    }
    const uint8_t* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd_, data, left); });
        if (n < 0) {
            return last_error("write", path_);
        }
        if (n == 0) {
            return std::unexpected(IoError::other("failed to write whole buffer", "write", path_));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

IoResult File::write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::expected<size_t, IoError>> File::copy_from(File& in, size_t max) {
    if (const auto err = injected_fault(FileOp::Write, path_)) {
        return fault(*err, "copy", path_);
    }
    const ssize_t n =
        retry_on_eintr([&] { return ::copy_file_range(in.fd_, nullptr, fd_, nullptr, max, 0); });
    if (n >= 0) {
        return static_cast<size_t>(n);
    }
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == ENOTSUP || errno == EBADF || errno == ETXTBSY || errno == EPERM) {
        return std::nullopt;
    }
    return last_error("copy", path_);
}

IoResult File::truncate(uint64_t length) {
    if (const auto err = injected_fault(FileOp::Truncate, path_)) {
        return fault(*err, "truncate", path_);
    }
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return fault(EFBIG, "truncate", path_);
    }
    if (retry_on_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
        return last_error("truncate", path_);
    }
    return {};
}

std::expected<uint64_t, IoError> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return last_error("size", path_);
    }
    return static_cast<uint64_t>(st.st_size);
}

FileId File::id() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return {};
    }
    return FileId{st.st_dev, st.st_ino};
}

IoResult File::flush_data() {
    if (const auto err = injected_fault(FileOp::Flush, path_)) {
        return fault(*err, "flush", path_);
    }
    if (retry_on_eintr([&] { return ::fdatasync(fd_); }) != 0 && !flush_unsupported(errno)) {
        return last_error("flush", path_);
    }
    return {};
}

void File::start_writeback(uint64_t offset, uint64_t length) {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

void File::advise_sequential() {
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::expected<LockOutcome, IoError> File::try_lock_exclusive() {
    int err = 0;
    if (const auto injected = injected_fault(FileOp::Lock, path_)) {
        err = *injected;
    } else if (retry_on_eintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) {
        return LockOutcome::Locked;
    } else {
        err = errno;
    }
    if (err == EWOULDBLOCK) {
        return LockOutcome::HeldElsewhere;
    }
    if (lock_unsupported(err)) {
        return LockOutcome::Unsupported;
    }
    return fault(err, "lock", path_);
}

IoResult File::close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR; it must not be closed again.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return last_error("close", path_);
    }
    return {};
}

std::expected<File, IoError> open_file(const std::filesystem::path& path, OpenMode mode) {
    if (const auto err = injected_fault(FileOp::Open, path)) {
        return fault(*err, "open", path);
    }
    const int fd = retry_on_eintr([&] { return ::open(path.c_str(), open_flags(mode), 0666); });
    if (fd < 0) {
        // O_NOFOLLOW answers a symbolic link with ELOOP; a FIFO without a reader gives ENXIO.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
            return std::unexpected(not_regular("open", path));
        }
        return last_error("open", path);
    }
    File file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error("open", path);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(not_regular("open", path));
    }
    // Cut only once the file is known to be a regular one.
    if (mode == OpenMode::CreateTruncate && st.st_size != 0) {
        if (retry_on_eintr([&] { return ::ftruncate(fd, 0); }) != 0) {
            return last_error("truncate", path);
        }
    }
    return file;
}

std::expected<uint64_t, IoError> file_size(const std::filesystem::path& path) {
    return and_then(lstat_path(path, "size"),
                    [&](const struct stat& st) -> std::expected<uint64_t, IoError> {
                        if (!S_ISREG(st.st_mode)) {
                            return std::unexpected(not_regular("size", path));
                        }
                        return static_cast<uint64_t>(st.st_size);
                    });
}

std::expected<FileId, IoError> file_id(const std::filesystem::path& path) {
    return transform(lstat_path(path, "stat"), [](const struct stat& st) {
        return FileId{st.st_dev, st.st_ino};
    });
}

bool path_exists(const std::filesystem::path& path) {
    return lstat_path(path, "stat").has_value();
}

IoResult write_text_file(const std::filesystem::path& path, std::string_view text) {
    return and_then(open_file(path, OpenMode::CreateTruncate), [&](File&& file) {
        return and_then(file.write_all(text), [&] { return file.close(); });
    });
}

std::expected<std::string, IoError> read_small_file(const std::filesystem::path& path,
                                                    size_t limit) {
    auto file = open_file(path, OpenMode::Read);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto size = file->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    if (*size > limit) {
        return std::unexpected(
            IoError::other(fmt::format("file too large: {}", path.string()), "read", path));
    }
    std::string text(static_cast<size_t>(*size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        auto n =
            file->read(std::span(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got));
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            break;
        }
        got += *n;
        if (got > limit) {
            return std::unexpected(
                IoError::other(fmt::format("file too large: {}", path.string()), "read", path));
        }
        if (got == text.size()) {
            text.resize(text.size() * 2);
        }
    }
    text.resize(got);
    return text;
}

IoResult rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const auto err = injected_fault(FileOp::Rename, from)) {
        return fault(*err, "rename", from);
    }
    if (retry_on_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
        return last_error("rename", from);
    }
    return {};
}

IoResult remove_file(const std::filesystem::path& path) {
    if (retry_on_eintr([&] { return ::unlink(path.c_str()); }) != 0) {
        return last_error("remove", path);
    }
    return {};
}

IoResult flush_folder_of(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    const int fd =
        retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return {};
    }
    const int r = retry_on_eintr([&] { return ::fsync(fd); });
    const int err = errno;
    ::close(fd);
    if (r != 0 && !flush_unsupported(err)) {
        return fault(err, "flush", dir);
    }
    return {};
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

void set_file_fault_for_testing(FileFaultHook hook) {
    const bool set = static_cast<bool>(hook);
    std::lock_guard lock(fault_hook_mutex);
    fault_hook = set ? std::make_shared<const FileFaultHook>(std::move(hook)) : nullptr;
    fault_hook_set.store(set, std::memory_order_release);
}

}  // namespace zelvora::platform
