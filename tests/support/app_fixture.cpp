/*
 * Builds a runtime for each test and hands its handle to the app; teardown drops the app's
 * download before the runtime it was given.
 */
#include "support/app_fixture.hpp"

#include <atomic>
#include <fstream>
#include <utility>

namespace zelvora::test {

namespace fs = std::filesystem;

void touch(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

void AppFixture::SetUp() {
    runtime_ = platform::Runtime::build().value();
    app.runtime = runtime_->handle();
}

void AppFixture::TearDown() {
    app.download.reset();
    runtime_.reset();
}

}  // namespace zelvora::test
