#pragma once
// Polls a condition that background work makes true. The one patience is generous, for loaded
// machines and sanitizer builds; a wait that runs out returns false, and the caller fails the
// test with what it waited for.
#include <chrono>
#include <thread>

namespace zelvora::test {

inline constexpr std::chrono::seconds PATIENCE{30};

template <class Pred>
[[nodiscard]] bool wait_until(Pred pred, std::chrono::milliseconds patience = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zelvora::test
