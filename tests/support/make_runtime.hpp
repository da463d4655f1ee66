#pragma once
// A runtime of the production kind for one test; a failed build fails the test.
#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime.hpp"

namespace zelvora::test {

inline std::unique_ptr<platform::Runtime> make_runtime() {
    auto rt = platform::Runtime::build();
    EXPECT_TRUE(rt.has_value());
    return std::move(*rt);
}

}  // namespace zelvora::test
