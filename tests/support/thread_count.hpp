#pragma once
// The number of threads of this process, as the system lists them.
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

#include "support/wait_until.hpp"

namespace zelvora::test {

inline std::ptrdiff_t process_thread_count() {
    namespace fs = std::filesystem;
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

// The count to compare with later: a sanitizer may start a helper thread of its own with the
// process's first thread, so one thread is started and joined before counting.
inline std::ptrdiff_t baseline_thread_count() {
    std::thread([] {}).join();
    return process_thread_count();
}

// Whether the count comes back to `count`. A thread that was joined can stay listed for a few
// milliseconds while the system takes it down, so the count is waited for (with the one bound)
// rather than read once; a thread that is still running keeps it above for good.
[[nodiscard]] inline bool thread_count_settles_at(std::ptrdiff_t count) {
    return wait_until([count] { return process_thread_count() == count; });
}

}  // namespace zelvora::test
