#pragma once
// One holder of a download's files at a time: the download task for its whole life, and the
// removals of Restart and of the clean-up after a cancel while they run. In this process the
// holders of a target take turns in the order the turns were queued; across processes an
// advisory lock on "{N}.download_lock" beside the target keeps the others out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloader/error.hpp"
#include "platform/file.hpp"
#include "platform/tokens.hpp"

namespace zelvora::downloader {

inline constexpr std::string_view HELD_ELSEWHERE_TEXT =
    "Another download of this file into this folder is running";

// The refusal of hold_target when another process holds the target.
bool held_elsewhere(const DownloadError& error);

class TargetTurn;
class TargetLock;

// Waits, cancellably, for the turn, then locks the lock file. Another process's lock is refused
// at once with HELD_ELSEWHERE_TEXT, a lock file that is not a regular file with its I/O error.
// A lock taken on a file that lost its name meanwhile is given up and the name opened again.
// On a file system that gives no advisory lock, and where no lock file exists and none can be
// made (no space, no quota, read only, a name too long), only this process's holders are kept
// apart; that is logged once per hold. A lock file removed or replaced by someone else while it
// is held cannot keep another program out.
[[nodiscard]] std::expected<TargetLock, DownloadError> hold_target(
    TargetTurn turn, const platform::CancellationToken& token);

// A place in this process's line of holders of one target, queued when made, so that the order
// is that of the user's actions rather than of the threads that act on them. Dropping it leaves
// the line.
class TargetTurn {
  public:
    TargetTurn(const std::filesystem::path& dir, std::string_view name);
    ~TargetTurn();
    TargetTurn(TargetTurn&& other) noexcept;
    TargetTurn& operator=(TargetTurn&&) = delete;
    TargetTurn(const TargetTurn&) = delete;
    TargetTurn& operator=(const TargetTurn&) = delete;

  private:
    friend class TargetLock;
    friend std::expected<TargetLock, DownloadError> hold_target(TargetTurn,
                                                                const platform::CancellationToken&);

    std::filesystem::path lock_path_;
    std::string key_;
    uint64_t number_ = 0;  // 0 once moved from
};

// The target, held. Released with the value: the lock file is removed while still locked, so
// that whoever opened it before finds it gone and starts over, and only while its name still
// names the file that was locked.
class TargetLock {
  public:
    TargetLock(TargetLock&&) noexcept = default;
    TargetLock& operator=(TargetLock&&) = delete;
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;
    ~TargetLock();

  private:
    friend std::expected<TargetLock, DownloadError> hold_target(TargetTurn,
                                                                const platform::CancellationToken&);
    TargetLock(TargetTurn turn, platform::File file)
        : turn_(std::move(turn)), file_(std::move(file)) {}

    TargetTurn turn_;
    platform::File file_;  // none when no lock file could be made
};

}  // namespace zelvora::downloader
