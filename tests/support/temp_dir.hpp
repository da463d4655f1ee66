#pragma once
// A fresh folder for one test, and the files a test puts into it or reads back. No GoogleTest
// here: the test mirror and the benchmarks use these too.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelvora::test {

// A new empty folder named after `label` under `base` (the system's temporary folder unless
// told), removed with everything in it when the value goes. The name is unique (mkdtemp), so
// parallel runs of the same test never share a folder.
class TempDir {
  public:
    explicit TempDir(std::string_view label = "test",
                     const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / ("zelvora-" + std::string(label) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::filesystem::filesystem_error(
                "cannot make a temporary folder", base,
                std::error_code(errno, std::generic_category()));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    bool ok() const { return !path_.empty(); }

  private:
    std::filesystem::path path_;
};

inline std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The sizes of the files, 0 for one that cannot be read.
inline std::vector<uint64_t> sizes_of(const std::vector<std::filesystem::path>& paths) {
    std::vector<uint64_t> sizes;
    for (const auto& p : paths) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(p, ec);
        sizes.push_back(ec ? 0 : size);
    }
    return sizes;
}

// Bytes that differ from one seed to the next and have no short period.
inline std::string pattern_bytes(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) % 251);
    }
    return s;
}

}  // namespace zelvora::test
