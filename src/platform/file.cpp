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

// A test's hook; it runs outside the lock, so that it may wait.
template <typename Hook>
class TestHook {
  public:
    void set(Hook hook) {
        const bool set = static_cast<bool>(hook);
        std::lock_guard lock(mutex_);
        hook_ = set ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
        set_.store(set, std::memory_order_release);
    }

    template <typename... Args>
    std::optional<int> ask(const Args&... args) const {
        if (!set_.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        std::shared_ptr<const Hook> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        return hook && *hook ? (*hook)(args...) : std::nullopt;
    }

  private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<const Hook> hook_;
};

TestHook<FileFaultHook> fault_hook;
TestHook<FileResultHook> result_hook;

std::optional<int> injected_fault(FileOp op, const std::filesystem::path& path) {
    return fault_hook.ask(op, path);
}

// The errno of a call that has run (0 for success), as a test may have replaced it.
int call_result(FileOp op, const std::filesystem::path& path, int result) {
    return result_hook.ask(op, path, result).value_or(result);
}

std::unexpected<IoError> last_error(FileOp op, const std::filesystem::path& path) {
    return std::unexpected(IoError::from_errno(errno, op, path));
}

std::unexpected<IoError> fault(int err, FileOp op, const std::filesystem::path& path) {
    return std::unexpected(IoError::from_errno(err, op, path));
}

IoError not_regular(FileOp op, const std::filesystem::path& path) {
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
                                                             FileOp op) {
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
        return last_error(FileOp::Read, path_);
    }
    return static_cast<size_t>(n);
}

IoResult File::write_all(std::span<const uint8_t> bytes) {
    if (const auto err = injected_fault(FileOp::Write, path_)) {
        return fault(*err, FileOp::Write, path_);
    }
    const uint8_t* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd_, data, left); });
        if (n < 0) {
            return last_error(FileOp::Write, path_);
        }
        if (n == 0) {
            return std::unexpected(
                IoError::other("failed to write whole buffer", FileOp::Write, path_));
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
    if (const auto err = injected_fault(FileOp::Copy, path_)) {
        return fault(*err, FileOp::Copy, path_);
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
    return last_error(FileOp::Copy, path_);
}

IoResult File::truncate(uint64_t length) {
    if (const auto err = injected_fault(FileOp::Truncate, path_)) {
        return fault(*err, FileOp::Truncate, path_);
    }
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return fault(EFBIG, FileOp::Truncate, path_);
    }
    if (retry_on_eintr([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
        return last_error(FileOp::Truncate, path_);
    }
    return {};
}

std::expected<uint64_t, IoError> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return last_error(FileOp::Size, path_);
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
        return fault(*err, FileOp::Flush, path_);
    }
    const int r = retry_on_eintr([&] { return ::fdatasync(fd_); });
    const int err = call_result(FileOp::Flush, path_, r == 0 ? 0 : errno);
    if (err != 0 && !flush_unsupported(err)) {
        return fault(err, FileOp::Flush, path_);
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
    return fault(err, FileOp::Lock, path_);
}

IoResult File::close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports EINTR; it must not be closed again.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return last_error(FileOp::Close, path_);
    }
    return {};
}

std::expected<File, IoError> open_file(const std::filesystem::path& path, OpenMode mode) {
    if (const auto err = injected_fault(FileOp::Open, path)) {
        return fault(*err, FileOp::Open, path);
    }
    const int fd = retry_on_eintr([&] { return ::open(path.c_str(), open_flags(mode), 0666); });
    if (fd < 0) {
        // O_NOFOLLOW answers a symbolic link with ELOOP; a FIFO without a reader gives ENXIO.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
            return std::unexpected(not_regular(FileOp::Open, path));
        }
        return last_error(FileOp::Open, path);
    }
    File file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error(FileOp::Open, path);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(not_regular(FileOp::Open, path));
    }
    // Cut only once the file is known to be a regular one.
    if (mode == OpenMode::CreateTruncate && st.st_size != 0) {
        if (retry_on_eintr([&] { return ::ftruncate(fd, 0); }) != 0) {
            return last_error(FileOp::Truncate, path);
        }
    }
    return file;
}

std::expected<uint64_t, IoError> file_size(const std::filesystem::path& path) {
    return and_then(lstat_path(path, FileOp::Size),
                    [&](const struct stat& st) -> std::expected<uint64_t, IoError> {
                        if (!S_ISREG(st.st_mode)) {
                            return std::unexpected(not_regular(FileOp::Size, path));
                        }
                        return static_cast<uint64_t>(st.st_size);
                    });
}

std::expected<FileId, IoError> file_id(const std::filesystem::path& path) {
    return transform(lstat_path(path, FileOp::Stat), [](const struct stat& st) {
        return FileId{st.st_dev, st.st_ino};
    });
}

bool path_exists(const std::filesystem::path& path) {
    return lstat_path(path, FileOp::Stat).has_value();
}

IoResult write_text_file(const std::filesystem::path& path, std::string_view text) {
    return and_then(open_file(path, OpenMode::CreateTruncate), [&](File&& file) {
        return and_then(file.write_all(text), [&] { return file.close(); });
    });
}

namespace {

// A new name beside `path`, created with O_EXCL so that neither another writer's file nor a
// planted link is taken over: "{name}.{pid}-{n}.tmp".
[[nodiscard]] std::expected<std::pair<int, std::filesystem::path>, IoError> create_aside(
    const std::filesystem::path& path) {
    static std::atomic<uint64_t> last_aside{0};
    constexpr int TRIES = 16;  // names left by an earlier process of the same id
    for (int tried = 1;; ++tried) {
        std::filesystem::path aside = path;
        aside += fmt::format(".{}-{}.tmp", ::getpid(), ++last_aside);
        if (const auto err = injected_fault(FileOp::Open, aside)) {
            return fault(*err, FileOp::Open, aside);
        }
        const int fd = retry_on_eintr([&] {
            return ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        });
        if (fd >= 0) {
            return std::pair{fd, std::move(aside)};
        }
        if (errno != EEXIST || tried == TRIES) {
            return last_error(FileOp::Open, aside);
        }
    }
}

}  // namespace

IoResult replace_file(const std::filesystem::path& path, std::string_view text) {
    auto created = create_aside(path);
    if (!created) {
        return std::unexpected(std::move(created.error()));
    }
    File aside(created->first, created->second);
    const std::filesystem::path& aside_path = created->second;
    auto placed = and_then(aside.write_all(text), [&] { return aside.flush_data(); });
    placed = and_then(std::move(placed), [&] { return aside.close(); });
    placed = and_then(std::move(placed), [&] { return rename_file(aside_path, path); });
    if (!placed) {
        (void)aside.close();
        (void)remove_file(aside_path);
        return placed;
    }
    return flush_folder_of(path);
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
            IoError::other(fmt::format("file too large: {}", path.string()), FileOp::Read, path));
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
            return std::unexpected(IoError::other(fmt::format("file too large: {}", path.string()),
                                                  FileOp::Read, path));
        }
        if (got == text.size()) {
            text.resize(text.size() * 2);
        }
    }
    text.resize(got);
    return text;
}

std::expected<std::string, IoError> read_system_file(const std::filesystem::path& path,
                                                     size_t limit) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        return fault(ec.value(), FileOp::Open, path);
    }
    return read_small_file(resolved, limit);
}

IoResult make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return fault(ec.value(), FileOp::MakeFolder, folder);
    }
    return {};
}

IoResult rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const auto err = injected_fault(FileOp::Rename, from)) {
        return fault(*err, FileOp::Rename, from);
    }
    if (retry_on_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
        return last_error(FileOp::Rename, from);
    }
    return {};
}

IoResult remove_file(const std::filesystem::path& path) {
    if (const auto err = injected_fault(FileOp::Remove, path)) {
        return fault(*err, FileOp::Remove, path);
    }
    if (retry_on_eintr([&] { return ::unlink(path.c_str()); }) != 0) {
        return last_error(FileOp::Remove, path);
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
    const int err = call_result(FileOp::Flush, dir, r == 0 ? 0 : errno);
    ::close(fd);
    if (err != 0 && !flush_unsupported(err)) {
        return fault(err, FileOp::Flush, dir);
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
    fault_hook.set(std::move(hook));
}

void set_file_result_for_testing(FileResultHook hook) {
    result_hook.set(std::move(hook));
}

}  // namespace zelvora::platform
