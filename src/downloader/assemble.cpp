#include "downloader/assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;
using platform::IoError;
using IoResult = std::expected<void, IoError>;

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the outcome, which the destructor would swallow.
    IoResult close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            return std::unexpected(IoError::from_errno(errno));
        }
        return {};
    }

  private:
    int fd_;
};

std::unexpected<IoError> last_error() {
    return std::unexpected(IoError::from_errno(errno));
}

std::expected<int, IoError> open_file(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return last_error();
    }
    return fd;
}

IoResult write_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

// Flushing is refused by some file systems that cannot do it at all; that loses nothing that a
// flush would have kept, while a real failure (EIO) means the data may not be on the disk.
bool flush_unsupported(int err) {
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS || err == ENOSYS;
}

// An interrupted system call is retried rather than reported: the attempt reads an interrupted
// error as the job's answer to a cancellation.
int retry_interrupted(int (*call)(int), int fd) {
    int r;
    do {
        r = call(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

IoResult flush_data(int fd) {
    if (retry_interrupted(::fdatasync, fd) != 0 && !flush_unsupported(errno)) {
        return last_error();
    }
    return {};
}

// Makes a rename or removal in the folder durable. A folder that cannot be opened for reading
// (write and search permission only) cannot be flushed; that is not a reason to fail the join.
IoResult flush_folder(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return {};
    }
    Fd folder(*fd);
    if (retry_interrupted(::fsync, folder.get()) != 0 && !flush_unsupported(errno)) {
        return last_error();
    }
    return {};
}

// One part appended to the output: at most ASSEMBLE_BUFFER_SIZE bytes per piece, with the token
// looked at before each piece. The kernel copies the bytes where it can; the buffer serves when it
// cannot (another file system, a pipe).
class PartCopier {
  public:
    explicit PartCopier(const platform::CancellationToken& token) : token_(token) {}

    IoResult append(int out, int in, const std::filesystem::path& part) {
        for (;;) {
            if (token_.is_cancelled()) {
                log::warn(target::ASSEMBLE, "assemble cancelled while copying {}", part.string());
                return std::unexpected(IoError::cancelled());
            }
            auto copied = copy_piece(out, in);
            if (!copied) {
                return std::unexpected(std::move(copied.error()));
            }
            if (*copied == 0) {
                return {};
            }
            start_writeback(out, *copied);
        }
    }

  private:
    std::expected<size_t, IoError> copy_piece(int out, int in) {
        if (kernel_copy_) {
            ssize_t n;
            do {
                n = ::copy_file_range(in, nullptr, out, nullptr, ASSEMBLE_BUFFER_SIZE, 0);
            } while (n < 0 && errno == EINTR);
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != ENOTSUP && errno != EBADF && errno != ETXTBSY && errno != EPERM) {
                return last_error();
            }
            // Nothing was copied by the failed call, so the file offsets are where the buffered
            // copy must go on from.
            kernel_copy_ = false;
        }
        if (buffer_.empty()) {
            buffer_.assign(ASSEMBLE_BUFFER_SIZE, 0);
        }
        ssize_t n;
        do {
            n = ::read(in, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return last_error();
        }
        if (auto w = write_all(out, buffer_.data(), static_cast<size_t>(n)); !w) {
            return std::unexpected(std::move(w.error()));
        }
        return static_cast<size_t>(n);
    }

    // Starts writing the joined bytes to disk while the copy goes on, so the flush before the
    // rename finds little left to write. Only a hint: its failure changes nothing.
    void start_writeback(int out, size_t copied) {
        written_ += copied;
        if (written_ - writeback_from_ >= WRITEBACK_STEP) {
            ::sync_file_range(out, static_cast<off_t>(writeback_from_),
                              static_cast<off_t>(written_ - writeback_from_),
                              SYNC_FILE_RANGE_WRITE);
            writeback_from_ = written_;
        }
    }

    static constexpr uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;
    const platform::CancellationToken& token_;
    uint64_t written_ = 0;
    uint64_t writeback_from_ = 0;
    bool kernel_copy_ = true;
    std::vector<uint8_t> buffer_;
};

IoResult join_parts(const std::filesystem::path& output_path,
                    const std::vector<std::filesystem::path>& part_paths,
                    const platform::CancellationToken& token) {
    auto out_fd = open_file(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out_fd) {
        return std::unexpected(std::move(out_fd.error()));
    }
    Fd out(*out_fd);
    PartCopier copier(token);
    for (const auto& part : part_paths) {
        if (token.is_cancelled()) {
            log::warn(target::ASSEMBLE, "assemble cancelled before opening next part file");
            return std::unexpected(IoError::cancelled());
        }
        auto in_fd = open_file(part, O_RDONLY);
        if (!in_fd) {
            return std::unexpected(std::move(in_fd.error()));
        }
        Fd in(*in_fd);
        if (auto r = copier.append(out.get(), in.get(), part); !r) {
            return r;
        }
    }
    // The part files are removed once the target is in place; the joined bytes must be on the
    // disk before then, or a crash would leave neither.
    if (auto r = flush_data(out.get()); !r) {
        return r;
    }
    return out.close();
}

IoResult copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in_fd = open_file(from, O_RDONLY);
    if (!in_fd) {
        return std::unexpected(std::move(in_fd.error()));
    }
    Fd in(*in_fd);
    auto out_fd = open_file(to, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out_fd) {
        return std::unexpected(std::move(out_fd.error()));
    }
    Fd out(*out_fd);
    // Nothing cancels this copy: the whole join is already done.
    platform::CancellationToken never;
    PartCopier copier(never);
    if (auto r = copier.append(out.get(), in.get(), from); !r) {
        return r;
    }
    if (auto r = flush_data(out.get()); !r) {
        return r;
    }
    return out.close();
}

IoResult move_into_place(const std::filesystem::path& output_path,
                         const std::filesystem::path& target_path) {
    int renamed;
    do {
        renamed = ::rename(output_path.c_str(), target_path.c_str());
    } while (renamed != 0 && errno == EINTR);
    if (renamed == 0) {
        return flush_folder(target_path);
    }
    if (errno != EXDEV) {
        return last_error();
    }
    if (auto r = copy_whole_file(output_path, target_path); !r) {
        return r;
    }
    if (auto r = flush_folder(target_path); !r) {
        return r;
    }
    (void)::unlink(output_path.c_str());
    return {};
}

IoResult assemble(const std::filesystem::path& output_path,
                  const std::vector<std::filesystem::path>& part_paths,
                  const std::filesystem::path& target_path,
                  const platform::CancellationToken& token) {
    if (auto r = join_parts(output_path, part_paths, token); !r) {
        return r;
    }
    if (auto r = move_into_place(output_path, target_path); !r) {
        return r;
    }
    for (const auto& part : part_paths) {
        (void)::unlink(part.c_str());
    }
    return {};
}

}  // namespace

std::expected<void, IoError> assemble_parts(std::filesystem::path output_path,
                                            std::vector<std::filesystem::path> part_paths,
                                            std::filesystem::path target_path,
                                            platform::CancellationToken token) {
    // A blocking job must answer with a value: an escaping exception would leave the attempt
    // with a join error instead of a file-system error.
    try {
        return assemble(output_path, part_paths, target_path, token);
    } catch (const std::exception& e) {
        return std::unexpected(IoError::other(e.what()));
    } catch (...) {
        return std::unexpected(IoError::other("unknown failure while assembling"));
    }
}

}  // namespace zelvora::downloader
