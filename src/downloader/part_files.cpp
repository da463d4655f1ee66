#include "downloader/part_files.hpp"

#include <cstdint>
#include <utility>

#include "downloader/files.hpp"
#include "platform/file.hpp"

namespace zelvora::downloader {

std::vector<PartRemoval> remove_part_files(const std::filesystem::path& dir,
                                           std::string_view name) {
    std::vector<PartRemoval> removals;
    removals.reserve(MAX_CHUNKS);
    for (uint64_t i = 0; i < MAX_CHUNKS; ++i) {
        PartRemoval& removal = removals.emplace_back();
        removal.path = part_path(dir, name, i);
        if (!platform::path_exists(removal.path)) {
            continue;
        }
        if (auto removed = platform::remove_file(removal.path); removed) {
            removal.outcome = PartRemoval::Outcome::Removed;
        } else {
            removal.outcome = PartRemoval::Outcome::Failed;
            removal.error = std::move(removed.error());
        }
    }
    return removals;
}

}  // namespace zelvora::downloader
