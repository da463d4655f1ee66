// libFuzzer target for the file-name rule, which turns the catalogue's `filename` (a mirror's
// answer, so any bytes) into the one name used in the output folder.
//
// Whatever the input, a usable name must be a single plain entry of the folder, and every path
// built from it (target, information, legacy, lock and part files) must name an entry directly
// inside the folder. The rule itself is checked too: the text after the last separator, used as
// it stands unless it is dots and blanks only or holds a colon or a NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/files.hpp"

namespace {

namespace dl = zelvora::downloader;

[[noreturn]] void fail(std::string_view what, std::string_view filename, std::string_view name) {
    std::fprintf(stderr, "%s\nfilename: %.*s\nname: %.*s\n", std::string(what).c_str(),
                 static_cast<int>(filename.size()), filename.data(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

bool stays_in(const std::filesystem::path& dir, const std::filesystem::path& path,
              const std::string& entry) {
    if (path.parent_path() != dir || path.filename() != entry) {
        return false;
    }
    const std::filesystem::path normal = path.lexically_normal();
    return normal.parent_path() == dir && normal.filename() == entry;
}

void check_paths(std::string_view filename, const std::string& name) {
    const std::filesystem::path dir = "/out/downloads";
    const std::vector<std::pair<std::filesystem::path, std::string>> paths = {
        {dl::target_path(dir, name), name},
        {dl::download_info_path(dir, name), name + ".download_info"},
        {dl::legacy_tmp_path(dir, name), name + ".tmp"},
        {dl::target_lock_path(dir, name), name + ".download_lock"},
        {dl::part_path(dir, name, 4), name + ".part4"},
    };
    for (const auto& [path, entry] : paths) {
        if (!stays_in(dir, path, entry)) {
            fail("a path leaves the output folder", filename, path.string());
        }
    }
    for (const auto& path : dl::part_paths(dir, name, dl::MAX_CHUNKS)) {
        if (path.parent_path() != dir) {
            fail("a part path leaves the output folder", filename, path.string());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view filename(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> name = dl::usable_file_name(filename);

    const std::size_t separator = filename.find_last_of("/\\");
    const std::string_view last =
        separator == std::string_view::npos ? filename : filename.substr(separator + 1);
    const bool usable = last.find_first_not_of(". ") != std::string_view::npos &&
                        last.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos;
    if (name.has_value() != usable || (name && *name != last)) {
        fail("the rule gave another name", filename, name.value_or("(none)"));
    }
    if (!name) {
        return 0;
    }
    if (name->empty() || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        name->find_first_not_of('.') == std::string::npos) {
        fail("an unsafe name", filename, *name);
    }
    check_paths(filename, *name);
    return 0;
}
