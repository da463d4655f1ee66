#include "support/app_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <utility>

namespace zelvora::test {

namespace fs = std::filesystem;

fs::path make_temp_dir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return fs::path(pattern);
}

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
