#pragma once
// Removal of a download's part files, apart from the pure naming rules of downloader/files.hpp so
// that those stay free of the file layer.
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace zelvora::downloader {

// What became of one part file of remove_part_files.
struct PartRemoval {
    enum class Outcome { Absent, Removed, Failed };
    std::filesystem::path path;
    Outcome outcome = Outcome::Absent;
    platform::IoError error;  // of a failed removal
};

// Removes the part files of indexes 0 to MAX_CHUNKS - 1, whatever chunk count made them, and
// reports each one in index order; a failure does not stop the others, and what a failure means
// is the caller's to decide. A name whose metadata cannot be read counts as absent. Only for a
// holder of the target (downloader/target_lock.hpp): the files may be another download's.
std::vector<PartRemoval> remove_part_files(const std::filesystem::path& dir, std::string_view name);

}  // namespace zelvora::downloader
