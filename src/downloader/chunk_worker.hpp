#pragma once
// One chunk task: streams an inclusive byte range of the file into its part file, resuming from
// the part file's size, behind the circuit breaker, obeying pause, resume and cancellation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "downloader/error.hpp"
#include "downloader/handle.hpp"
#include "platform/io_error.hpp"
#include "platform/runtime.hpp"

namespace zelvora::downloader {

inline constexpr size_t READ_BUFFER_CAPACITY = 786'432;
inline constexpr size_t FLUSH_THRESHOLD = 524'288;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
inline constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{100};
inline constexpr size_t PROGRESS_CHANNEL_CAPACITY = 256;

struct ChunkReport {
    uint64_t index = 0;
    uint64_t received = 0;
    // Bytes of this chunk's count that are not on disk after all: earlier reports' bytes whose
    // write failed, or part-file bytes (those measured when the attempt began included) that a
    // pass cut back because they were not the file's. They are no progress.
    uint64_t withdrawn = 0;
};

// An open part file shared between the task and its write jobs.
struct PartFile;
using SharedPartFile = std::shared_ptr<PartFile>;

struct ChunkWorkerArgs {
    uint64_t index = 0;
    std::string uri;
    uint64_t start = 0;
    uint64_t end = 0;    // inclusive
    uint64_t total = 0;  // the planned file size, which every answer that states one must have
    std::filesystem::path part_path;
    platform::Sender<ChunkReport> progress;
    PausedFlag paused;
    ResumeNotify resume_notify;
    platform::CancellationToken cancel_token;  // the attempt's child token
};

// The body of one chunk task (runs as a task on the runtime; uses its blocking pool).
[[nodiscard]] std::expected<void, DownloadError> run_chunk_worker(ChunkWorkerArgs args);

// Success once the paused flag is clear, Cancelled when the token fires first.
[[nodiscard]] std::expected<void, DownloadError> wait_while_paused(
    uint64_t index, const std::atomic<bool>& paused, platform::Notify& resume_notify,
    const platform::CancellationToken& token);

// Blocking jobs.
[[nodiscard]] std::expected<SharedPartFile, platform::IoError> open_part_file(
    const std::filesystem::path& path, bool append);
[[nodiscard]] std::expected<void, platform::IoError> write_chunk_buffer(std::vector<uint8_t> buffer,
                                                                        SharedPartFile part_file);
// Hands the buffer to a write job on the blocking pool and waits for it.
[[nodiscard]] std::expected<void, DownloadError> write_part_buffer(std::vector<uint8_t> buffer,
                                                                   const SharedPartFile& part_file);

// The bytes of the chunk already in its part file, its size read on the blocking pool: 0 when the
// file does not exist, its size cannot be read, or it is longer than the chunk (such a file does
// not hold this range and is started anew).
uint64_t part_file_resume_size(const std::filesystem::path& path, uint64_t chunk_length);

DownloadError chunk_open_panic_error(const platform::JoinError& e);
DownloadError write_panic_error(const platform::JoinError& e);

}  // namespace zelvora::downloader
