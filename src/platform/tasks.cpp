/*
 * Builds the description texts for a task that panicked or was cancelled, and hands out task ids
 * that count up from 1 through one atomic counter shared by every thread.
 */
#include "platform/tasks.hpp"

#include <fmt/format.h>

namespace zelvora::platform {

// ---------------------------------------------------------------------------------------------
// Join handles

namespace detail {

std::string panic_description(uint64_t id, const char* what) {
    if (what == nullptr) {
        return fmt::format("task {} panicked", id);
    }
    return fmt::format("task {} panicked with message \"{}\"", id, what);
}

std::string cancelled_description(uint64_t id) {
    return fmt::format("task {} was cancelled", id);
}

uint64_t next_task_id() {
    static std::atomic<uint64_t> next{1};
    // Returns the value before the increment, so the first id is 1.
    return next.fetch_add(1);
}

}  // namespace detail

}  // namespace zelvora::platform
