#pragma once
// The window's saved state: the toolkit's widget memory and the window's restored position, size
// and maximized flag, in one file of the per-user data folder, read once at start and replaced
// whole at each save.
//
// Supports:
//  - one section of our own for the window's geometry in the toolkit's ini text;
//  - a file written aside, flushed and renamed, so that a crash never leaves half of it.
// Does not:
//  - show a file that cannot be read or written to the user: the failure is logged, and the
//    window then starts without the file or its state is lost;
//  - check that a saved position is still on a monitor: the window runner does.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file.hpp"

namespace zelvora::gui {

// In screen pixels; the restored (not maximized) geometry.
struct WindowGeometry {
    std::optional<std::pair<int, int>> pos;
    std::optional<std::pair<int, int>> size;
    bool maximized = false;
    bool operator==(const WindowGeometry&) const = default;
};

// The one file that holds the toolkit's widget memory and the window geometry of `app_name`:
// "<per-user data folder>/<app_name>/gui-state.ini". Empty when no data folder is known.
std::filesystem::path gui_state_file(std::string_view app_name);

// Bound to the toolkit context that is current when it is made, which must outlive it. With an
// empty path nothing is read or written.
class WindowStateFile {
  public:
    // Adds the window's section to the context's saved state and reads the file into it; a
    // missing file is a first start.
    explicit WindowStateFile(std::filesystem::path file);
    WindowStateFile(const WindowStateFile&) = delete;
    WindowStateFile& operator=(const WindowStateFile&) = delete;

    // The geometry the file held.
    const WindowGeometry& saved() const { return saved_; }
    // The geometry each later save writes, kept up to date by the caller; without it the
    // window's section is left out.
    void follow(const WindowGeometry& live) { live_ = &live; }
    // The toolkit's state and the followed geometry; the folder is created when missing.
    platform::IoResult save() const;

  private:
    friend struct WindowSection;

    std::filesystem::path file_;
    WindowGeometry saved_;
    const WindowGeometry* live_ = nullptr;
};

}  // namespace zelvora::gui
