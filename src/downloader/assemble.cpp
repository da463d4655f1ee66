#include "downloader/assemble.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <numeric>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "downloader/files.hpp"
#include "downloader/part_files.hpp"
#include "platform/expected.hpp"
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

    [[nodiscard]] IoResult append(File& out, File& in, const std::filesystem::path& part) {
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
    [[nodiscard]] std::expected<size_t, IoError> copy_piece(File& out, File& in) {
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

// Every part is opened and measured before the output is touched: a part of the wrong length
// holds bytes that are not its chunk's, and joining it would end with a wrong file.
[[nodiscard]] std::expected<std::vector<File>, IoError> open_parts(
    const std::vector<std::filesystem::path>& part_paths,
    const std::vector<uint64_t>& part_lengths) {
    if (part_lengths.size() != part_paths.size()) {
        return std::unexpected(
            IoError::other("part lengths do not match the part files", platform::FileOp::Open));
    }
    std::vector<File> parts;
    parts.reserve(part_paths.size());
    for (size_t i = 0; i < part_paths.size(); ++i) {
        auto in = platform::open_file(part_paths[i], OpenMode::Read);
        if (!in) {
            return std::unexpected(std::move(in.error()));
        }
        auto size = in->size();
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        if (*size != part_lengths[i]) {
            return std::unexpected(
                IoError::other(fmt::format("part file {} holds {} bytes, expected {}",
                                           part_paths[i].string(), *size, part_lengths[i]),
                               platform::FileOp::Size, part_paths[i]));
        }
        parts.push_back(std::move(*in));
    }
    return parts;
}

[[nodiscard]] IoResult join_parts(const std::filesystem::path& output_path,
                                  const std::vector<std::filesystem::path>& part_paths,
                                  const std::vector<uint64_t>& part_lengths,
                                  const platform::CancellationToken& token) {
    auto parts = open_parts(part_paths, part_lengths);
    if (!parts) {
        return std::unexpected(std::move(parts.error()));
    }
    auto out = platform::open_file(output_path, OpenMode::CreateTruncate);
    if (!out) {
        return std::unexpected(std::move(out.error()));
    }
    PartCopier copier(token);
    for (size_t i = 0; i < parts->size(); ++i) {
        if (token.is_cancelled()) {
            log::warn(target::ASSEMBLE, "assemble cancelled before opening next part file");
            return std::unexpected(IoError::cancelled());
        }
        if (auto r = copier.append(*out, (*parts)[i], part_paths[i]); !r) {
            return r;
        }
        (*parts)[i] = File();
    }
    const uint64_t total = std::accumulate(part_lengths.begin(), part_lengths.end(), uint64_t{0});
    auto joined = out->size();
    if (!joined) {
        return std::unexpected(std::move(joined.error()));
    }
    if (*joined != total) {
        return std::unexpected(
            IoError::other(fmt::format("joined file {} holds {} bytes, expected {}",
                                       output_path.string(), *joined, total),
                           platform::FileOp::Size, output_path));
    }
    // The part files are removed once the target is in place; the joined bytes must be on the
    // disk before then, or a crash would leave neither.
    return platform::and_then(out->flush_data(), [&] { return out->close(); });
}

[[nodiscard]] IoResult copy_whole_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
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
    return platform::and_then(
        platform::and_then(copier.append(*out, *in, from), [&] { return out->flush_data(); }),
        [&] { return out->close(); });
}

[[nodiscard]] IoResult move_into_place(const std::filesystem::path& output_path,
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
    // The target is in place; a join left behind only takes room until the next download.
    (void)platform::remove_file(output_path);
    return {};
}

[[nodiscard]] IoResult assemble(const std::filesystem::path& output_path,
                                const std::vector<std::filesystem::path>& part_paths,
                                const std::vector<uint64_t>& part_lengths,
                                const std::filesystem::path& target_path,
                                const platform::CancellationToken& token) {
    auto placed = platform::and_then(join_parts(output_path, part_paths, part_lengths, token),
                                     [&] { return move_into_place(output_path, target_path); });
    if (!placed) {
        return placed;
    }
    // The target is in place; a part that stays is cut or removed by a later download of it.
    for (const auto& part : part_paths) {
        (void)platform::remove_file(part);
    }
    // A download with fewer chunks than an earlier one of the same target leaves the earlier
    // parts beyond its own; nothing would ever remove them.
    (void)remove_part_files(target_path.parent_path(), target_path.filename().string());
    return {};
}

}  // namespace

std::expected<void, IoError> assemble_parts(std::filesystem::path output_path,
                                            std::vector<std::filesystem::path> part_paths,
                                            std::vector<uint64_t> part_lengths,
                                            std::filesystem::path target_path,
                                            platform::CancellationToken token) {
    // A blocking job must answer with a value: an escaping exception would leave the attempt
    // with a join error instead of a file-system error.
    try {
        return assemble(output_path, part_paths, part_lengths, target_path, token);
    } catch (const std::exception& e) {
        return std::unexpected(IoError::other(e.what(), platform::FileOp::Assemble, output_path));
    } catch (...) {
        return std::unexpected(IoError::other("unknown failure while assembling",
                                              platform::FileOp::Assemble, output_path));
    }
}

}  // namespace zelvora::downloader
