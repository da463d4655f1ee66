#pragma once
// Logging: one process-wide logger writing "[secs.mmm] [LEVEL] message" lines to stderr.
// The configured level applies to the program's own targets (the root and everything below it);
// every other target is off. A record above the configured level is never formatted.
//
// Supports:
//  - records from any thread, each line written whole under the standard error stream's lock and
//    flushed at once; a line that cannot be written is lost after one attempt to report that;
//  - the level read once from `LEVEL_VARIABLE`; a test observer that sees every record.
// Does not:
//  - write anywhere but the standard error stream (no file, no system log), or rotate anything;
//  - change the level once the logger is installed, or install a second logger.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvora::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view ROOT = "ZelvoraDownloaderV3";
inline constexpr std::string_view DOWNLOADER = "ZelvoraDownloaderV3::downloader";
inline constexpr std::string_view CHUNK_WORKER = "ZelvoraDownloaderV3::downloader::chunk_worker";
inline constexpr std::string_view ASSEMBLE = "ZelvoraDownloaderV3::downloader::assemble";
inline constexpr std::string_view VERIFY = "ZelvoraDownloaderV3::downloader::verify";
inline constexpr std::string_view AZURE_BLOB_SDK =
    "ZelvoraDownloaderV3::downloader::azure_blob_sdk";
inline constexpr std::string_view APP = "ZelvoraDownloaderV3::app";
inline constexpr std::string_view ACTIONS = "ZelvoraDownloaderV3::app::actions";
}  // namespace target

// Name of the environment variable that selects the level.
inline constexpr const char* LEVEL_VARIABLE = "ZELVORA_LOG";

// Maps the variable's value (none when unset) to a level: the six words in any ASCII case, else
// debug.
Level level_from_value(std::optional<std::string_view> value);
Level level_from_env();

// Installs the process's logger with the configured level; fails when one is installed already.
[[nodiscard]] std::expected<void, std::string> init_logger(Level configured);

// True when the target is the root target or below it ("::" separated).
bool target_enabled(std::string_view target);

// The time field: seconds since the Unix epoch with three decimals, from a count of 100 ns ticks
// since 1601-01-01 UTC; "0.000" before the epoch.
std::string time_field(int64_t ticks_since_1601);
int64_t ticks_since_1601(std::chrono::system_clock::time_point t);
std::string_view level_word(Level level);
std::string format_log_line(Level level, std::string_view message,
                            std::chrono::system_clock::time_point t);

// Writes one log line whole to `stream` (the standard error stream in the program). A line that
// cannot be written is lost after one attempt to write "log write failed: <reason>" to the same
// stream; the caller goes on either way. True when the line was written.
bool write_line(std::FILE* stream, std::string_view line);

namespace detail {
extern std::atomic<int> max_level;
void write(Level level, std::string_view target, std::string_view message);

// Sees every record, whatever its level and target, while set (every record is then formatted);
// none by default. The test harness collects records through it.
using RecordObserver = void (*)(Level level, std::string_view target, std::string_view message);
void set_record_observer(RecordObserver observer);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level)) {
        return;
    }
    detail::write(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, target, f, std::forward<A>(args)...);
}

}  // namespace zelvora::log
