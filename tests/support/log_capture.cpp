#include "support/log_capture.hpp"

#include <mutex>

namespace zelvora::test {

namespace {

std::mutex capture_mutex;
int captures = 0;
std::vector<LogRecord> captured;

void collect(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(capture_mutex);
    if (captures > 0) {
        captured.push_back(LogRecord{level, std::string(target), std::string(message)});
    }
}

}  // namespace

LogCapture::LogCapture() {
    std::lock_guard lock(capture_mutex);
    if (captures++ == 0) {
        captured.clear();
        log::detail::set_record_observer(&collect);
    }
}

LogCapture::~LogCapture() {
    std::lock_guard lock(capture_mutex);
    if (--captures == 0) {
        captured.clear();
        log::detail::set_record_observer(nullptr);
    }
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(capture_mutex);
    return captured;
}

std::vector<std::string> LogCapture::messages(std::string_view t) const {
    std::lock_guard lock(capture_mutex);
    std::vector<std::string> out;
    for (auto& r : captured) {
        if (r.target == t) {
            out.push_back(r.message);
        }
    }
    return out;
}

bool LogCapture::contains(std::string_view message) const {
    std::lock_guard lock(capture_mutex);
    for (auto& r : captured) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> messages_starting(const LogCapture& capture, std::string_view target,
                                           std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& m : capture.messages(target)) {
        if (m.starts_with(prefix)) {
            out.push_back(m);
        }
    }
    return out;
}

std::optional<log::Level> level_of(const LogCapture& capture, std::string_view message) {
    for (auto& r : capture.records()) {
        if (r.message == message) {
            return r.level;
        }
    }
    return std::nullopt;
}

}  // namespace zelvora::test
