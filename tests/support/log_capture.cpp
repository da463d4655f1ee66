#include "support/log_capture.hpp"

#include <mutex>

namespace zelvora::log {

namespace {

std::mutex capture_mutex;
int captures = 0;
std::vector<Record> captured;

void collect(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(capture_mutex);
    if (captures > 0) {
        captured.push_back(Record{level, std::string(target), std::string(message)});
    }
}

}  // namespace

Capture::Capture() {
    std::lock_guard lock(capture_mutex);
    if (captures++ == 0) {
        captured.clear();
        detail::set_record_observer(&collect);
    }
}

Capture::~Capture() {
    std::lock_guard lock(capture_mutex);
    if (--captures == 0) {
        captured.clear();
        detail::set_record_observer(nullptr);
    }
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(capture_mutex);
    return captured;
}

std::vector<std::string> Capture::messages(std::string_view t) const {
    std::lock_guard lock(capture_mutex);
    std::vector<std::string> out;
    for (auto& r : captured) {
        if (r.target == t) {
            out.push_back(r.message);
        }
    }
    return out;
}

bool Capture::contains(std::string_view message) const {
    std::lock_guard lock(capture_mutex);
    for (auto& r : captured) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

}  // namespace zelvora::log

namespace zelvora::test {

std::vector<std::string> messages_starting(const log::Capture& capture, std::string_view target,
                                           std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& m : capture.messages(target)) {
        if (m.starts_with(prefix)) {
            out.push_back(m);
        }
    }
    return out;
}

std::optional<log::Level> level_of(const log::Capture& capture, std::string_view message) {
    for (auto& r : capture.records()) {
        if (r.message == message) {
            return r.level;
        }
    }
    return std::nullopt;
}

}  // namespace zelvora::test
