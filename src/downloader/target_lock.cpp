#include "downloader/target_lock.hpp"

#include <algorithm>
#include <cerrno>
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

DownloadError held_elsewhere_refusal() {
    return DownloadError::other(std::string(HELD_ELSEWHERE_TEXT), true,
                                ErrorCause::TargetHeldElsewhere);
}

// A name that keeps losing its file between our open and our lock is being used by others faster
// than we can take it; after this many tries that is a refusal like any other holder's.
constexpr int LOCK_TRIES = 8;

// Errors of a lock file's creation that every program meets alike in this folder: while no file
// has the name, nobody holds a lock on it. A refused permission is not one of them, since another
// user's program may be allowed what this one is not.
bool nobody_can_create(const platform::IoError& error) {
    return error.code == ENOSPC || error.code == EDQUOT || error.code == EROFS ||
           error.code == ENAMETOOLONG;
}

bool names_nothing(const std::filesystem::path& path) {
    const auto named = platform::file_id(path);
    return !named && (named.error().code == ENOENT || named.error().code == ENAMETOOLONG);
}

bool still_named(const platform::File& file) {
    const auto named = platform::file_id(file.path());
    return named && *named == file.id();
}

// The locked file; the file unlocked when the file system gives no lock at all; no file when none
// can be made. In the last two cases only this process's line keeps holders apart.
[[nodiscard]] std::expected<platform::File, DownloadError> lock_file(
    const std::filesystem::path& path) {
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        auto file = platform::open_file(path, platform::OpenMode::CreateKeep);
        if (!file) {
            if (nobody_can_create(file.error()) && names_nothing(path)) {
                log::warn(target::DOWNLOADER,
                          "no lock file can be made at {}: {}; only downloads of this program are "
                          "kept apart",
                          path.string(), file.error().text);
                return platform::File();
            }
            return std::unexpected(from_io_error(file.error()));
        }
        auto locked = file->try_lock_exclusive();
        if (!locked) {
            return std::unexpected(from_io_error(locked.error()));
        }
        switch (*locked) {
            case platform::LockOutcome::HeldElsewhere:
                return std::unexpected(held_elsewhere_refusal());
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
        // The holder before us removes the file before it lets go, and someone else may remove
        // or replace it: a lock on a file that no longer has this name excludes nobody.
        if (still_named(*file)) {
            return std::move(*file);
        }
    }
    return std::unexpected(held_elsewhere_refusal());
}

// Only while the name still names the locked file: a file that took the name since is another
// holder's.
void remove_lock_file(const platform::File& file) {
    if (still_named(file)) {
        (void)platform::remove_file(file.path());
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
    if (turn_.number_ == 0 || !file_) {
        return;
    }
    // Removed before the lock is let go, so that whoever opened the file meanwhile finds it
    // without its name once the lock is theirs. Nothing is left to tell: a lock file that stays
    // is found unlocked by the next holder, and closing releases the lock whatever close reports.
    remove_lock_file(file_);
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
