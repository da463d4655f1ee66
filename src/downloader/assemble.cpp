#include "downloader/assemble.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "platform/file.hpp"
#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;
using platform::IoError;
using platform::IoResult;

namespace {

using platform::File;
using platform::OpenMode;

// One part appended to the output: at most ASSEMBLE_BUFFER_SIZE bytes per piece, with the token
// looked at before each piece. The kernel copies the bytes where it can; the buffer serves when it
// cannot (another file system, a pipe).
class PartCopier {
  public:
    explicit PartCopier(const platform::CancellationToken& token) : token_(token) {}

    IoResult append(File& out, File& in, const std::filesystem::path& part) {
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
    std::expected<size_t, IoError> copy_piece(File& out, File& in) {
        if (kernel_copy_) {
            if (auto copied = out.copy_from(in, ASSEMBLE_BUFFER_SIZE)) {
                return *copied;
            }
            // Nothing was copied by the failed call, so the file offsets are where the buffered
            // copy must go on from.
            kernel_copy_ = false;
        }
        if (buffer_.empty()) {
            buffer_.assign(ASSEMBLE_BUFFER_SIZE, 0);
        }
        auto n = in.read(buffer_);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (auto w = out.write_all(std::span<const uint8_t>(buffer_.data(), *n)); !w) {
            return std::unexpected(std::move(w.error()));
        }
        return *n;
    }

    // Starts writing the joined bytes to disk while the copy goes on, so the flush before the
    // rename finds little left to write. Only a hint: its failure changes nothing.
    void start_writeback(File& out, size_t copied) {
        written_ += copied;
        if (written_ - writeback_from_ >= WRITEBACK_STEP) {
            out.start_writeback(writeback_from_, written_ - writeback_from_);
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
    auto out = platform::open_file(output_path, OpenMode::CreateTruncate);
    if (!out) {
        return std::unexpected(std::move(out.error()));
    }
    PartCopier copier(token);
    for (const auto& part : part_paths) {
        if (token.is_cancelled()) {
            log::warn(target::ASSEMBLE, "assemble cancelled before opening next part file");
            return std::unexpected(IoError::cancelled());
        }
        auto in = platform::open_file(part, OpenMode::Read);
        if (!in) {
            return std::unexpected(std::move(in.error()));
        }
        if (auto r = copier.append(*out, *in, part); !r) {
            return r;
        }
    }
    // The part files are removed once the target is in place; the joined bytes must be on the
    // disk before then, or a crash would leave neither.
    if (auto r = out->flush_data(); !r) {
        return r;
    }
    return out->close();
}

IoResult copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = platform::open_file(from, OpenMode::Read);
    if (!in) {
        return std::unexpected(std::move(in.error()));
    }
    auto out = platform::open_file(to, OpenMode::CreateTruncate);
    if (!out) {
        return std::unexpected(std::move(out.error()));
    }
    // Nothing cancels this copy: the whole join is already done.
    platform::CancellationToken never;
    PartCopier copier(never);
    if (auto r = copier.append(*out, *in, from); !r) {
        return r;
    }
    if (auto r = out->flush_data(); !r) {
        return r;
    }
    return out->close();
}

IoResult move_into_place(const std::filesystem::path& output_path,
                         const std::filesystem::path& target_path) {
    auto renamed = platform::rename_file(output_path, target_path);
    if (renamed) {
        return platform::flush_folder_of(target_path);
    }
    if (renamed.error().code != EXDEV) {
        return renamed;
    }
    if (auto r = copy_whole_file(output_path, target_path); !r) {
        return r;
    }
    if (auto r = platform::flush_folder_of(target_path); !r) {
        return r;
    }
    (void)platform::remove_file(output_path);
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
        (void)platform::remove_file(part);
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
