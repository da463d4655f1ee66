#pragma once
// The save-to row, the folder pick behind its Browse button, and paths as display text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

void draw_save_to_row(DownloaderApp& app, const UiTexts& texts, bool download_active);
void pick_folder_task(std::filesystem::path start_dir, platform::Sender<std::filesystem::path> tx,
                      platform::RepaintHandle repaint);

// A path as text for display: bytes that are not valid UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// The dialog call of pick_folder_task: the native folder dialog unless replaced (tests). An empty
// function restores the native dialog.
using FolderPicker =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& start)>;
void set_folder_picker(FolderPicker picker);

}  // namespace zelvora::app
