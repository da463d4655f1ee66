#pragma once
// Log records collected for assertions, for tests and benchmarks only: the shipped program
// neither builds nor links this.
//
// Supports:
//  - every record of any level and target while a `LogCapture` is alive, also when no logger is
//    installed or its level would drop the record; nested captures share one collection;
//  - records in the order their `write` calls took the collection's lock.
// Does not:
//  - keep records after the last capture ends, or change what the logger writes to stderr.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace zelvora::test {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// While alive, every record (any level, any target) is also collected here.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<LogRecord> records() const;
    // Messages of the records of one target, in order.
    std::vector<std::string> messages(std::string_view target) const;
    bool contains(std::string_view message) const;
};

// Messages of one target that start with `prefix`, in order.
std::vector<std::string> messages_starting(const LogCapture& capture, std::string_view target,
                                           std::string_view prefix);
// The level of the first record with exactly this message.
std::optional<log::Level> level_of(const LogCapture& capture, std::string_view message);

}  // namespace zelvora::test
