#pragma once
// The number of threads of this process, as the system lists them.
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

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

}  // namespace zelvora::test
