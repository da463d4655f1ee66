#include "downloader/target_lock.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "downloader/files.hpp"
#include "platform/expected.hpp"
#include "platform/log.hpp"
#include "platform/notifier.hpp"
#include "platform/wait_first.hpp"

namespace zelvora::downloader {

namespace {

namespace target = log::target;

// The turns queued for one target; the first one holds it.
struct Line {
    std::deque<uint64_t> turns;
    std::shared_ptr<platform::Notify> changed = std::make_shared<platform::Notify>();
};

std::mutex lines_mutex;
std::map<std::string, Line> lines;
uint64_t last_turn = 0;

void leave_line(const std::string& key, uint64_t number) {
    std::shared_ptr<platform::Notify> waiters;
    {
        std::lock_guard lock(lines_mutex);
        auto it = lines.find(key);
        if (it == lines.end()) {
            return;
        }
        auto& turns = it->second.turns;
        const bool was_first = !turns.empty() && turns.front() == number;
        turns.erase(std::remove(turns.begin(), turns.end(), number), turns.end());
        if (was_first) {
            waiters = it->second.changed;
        }
        if (turns.empty()) {
            lines.erase(it);
        }
    }
    if (waiters) {
        waiters->notify_waiters();
    }
}

[[nodiscard]] std::expected<void, DownloadError> wait_for_turn(
    const std::string& key, uint64_t number, const platform::CancellationToken& token) {
    for (;;) {
        std::optional<platform::NotifiedEvent> changed;
        {
            std::lock_guard lock(lines_mutex);
            const Line& line = lines.at(key);
            if (line.turns.front() == number) {
                return {};
            }
            // Registered under the lock, so that a release after it is seen.
            changed.emplace(*line.changed);
        }
        platform::CancelledEvent cancelled(token);
        if (platform::wait_first({&cancelled, &*changed}) == 0) {
            return std::unexpected(DownloadError::cancelled());
        }
    }
}

// The locked file, or none when the file system gives no lock at all.
[[nodiscard]] std::expected<platform::File, DownloadError> lock_file(
    const std::filesystem::path& path) {
    for (;;) {
        auto file = platform::open_file(path, platform::OpenMode::CreateKeep);
        if (!file) {
            return std::unexpected(from_io_error(file.error()));
        }
        auto locked = file->try_lock_exclusive();
        if (!locked) {
            return std::unexpected(from_io_error(locked.error()));
        }
        switch (*locked) {
            case platform::LockOutcome::HeldElsewhere:
                return std::unexpected(DownloadError::other(std::string(HELD_ELSEWHERE_TEXT), true,
                                                            ErrorCause::TargetHeldElsewhere));
            case platform::LockOutcome::Unsupported:
                // Refusing would make every download into such a folder fail; a second
                // program's download of the same target is then not kept out.
                log::warn(target::DOWNLOADER,
                          "the file system gives no lock for {}; only downloads of this program "
                          "are kept apart",
                          path.string());
                return std::move(*file);
            case platform::LockOutcome::Locked:
                break;
        }
        // The holder before us removes the file before it lets go: a lock on a file that no
        // longer has this name excludes nobody.
        auto now = platform::file_id(path);
        if (now && *now == file->id()) {
            return std::move(*file);
        }
    }
}

}  // namespace

bool held_elsewhere(const DownloadError& error) {
    return error.cause() == ErrorCause::TargetHeldElsewhere;
}

TargetTurn::TargetTurn(const std::filesystem::path& dir, std::string_view name)
    : lock_path_(target_lock_path(dir, name)),
      key_(std::filesystem::absolute(lock_path_).lexically_normal().string()) {
    std::lock_guard lock(lines_mutex);
    number_ = ++last_turn;
    lines[key_].turns.push_back(number_);
}

TargetTurn::~TargetTurn() {
    if (number_ != 0) {
        leave_line(key_, number_);
    }
}

TargetTurn::TargetTurn(TargetTurn&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      key_(std::move(other.key_)),
      number_(std::exchange(other.number_, 0)) {}

TargetLock::~TargetLock() {
    if (turn_.number_ == 0) {
        return;
    }
    // Nothing is left to tell: a lock file that stays is found unlocked by the next holder, and
    // closing releases the lock whatever close reports.
    (void)platform::remove_file(file_.path());
    (void)file_.close();
}

std::expected<TargetLock, DownloadError> hold_target(TargetTurn turn,
                                                     const platform::CancellationToken& token) {
    auto locked = platform::and_then(wait_for_turn(turn.key_, turn.number_, token),
                                     [&] { return lock_file(turn.lock_path_); });
    return platform::transform(std::move(locked), [&](platform::File&& file) {
        return TargetLock(std::move(turn), std::move(file));
    });
}

}  // namespace zelvora::downloader
