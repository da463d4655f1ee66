/*
 * Keeps the main window's geometry in the toolkit's ini text under a section of its own. The
 * constructor registers a settings handler whose user data is the WindowStateFile and then loads
 * the file, so the toolkit passes the section's lines to read_line, which fills `saved_`; when the
 * toolkit writes its settings, write_all emits the geometry that `live_` points to. save() writes
 * the whole ini text, creating the folders first. gui_state_file chooses the per-user path, and an
 * empty path turns off both reading and saving. The constructor needs a current toolkit context,
 * since it registers on GImGui and loads through the toolkit.
 */
#include "platform/gui/window_state.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/expected.hpp"
#include "platform/log.hpp"

namespace zelvora::gui {

namespace {

// Together these form the section header "[Platform][MainWindow]" that open_entry and write_all
// use.
constexpr const char* INI_TYPE = "Platform";
constexpr const char* INI_ENTRY = "MainWindow";
// The toolkit's text for one window is a few lines; a file this large is not its.
constexpr size_t STATE_FILE_LIMIT = 4u << 20;

}  // namespace

// The toolkit's handler of the window's section; its user data is the WindowStateFile.
struct WindowSection {
    // The handler keeps the owner's address, so the WindowStateFile must stay at that address
    // while the context can read or write settings.
    static void add(WindowStateFile& owner) {
        ImGuiSettingsHandler handler;
        handler.TypeName = INI_TYPE;
        handler.TypeHash = ImHashStr(INI_TYPE);
        handler.UserData = &owner;
        handler.ReadOpenFn = &open_entry;
        handler.ReadLineFn = &read_line;
        handler.WriteAllFn = &write_all;
        GImGui->SettingsHandlers.push_back(handler);
    }

  private:
    static void* open_entry(ImGuiContext*, ImGuiSettingsHandler* h, const char* name) {
        // A null entry makes the toolkit skip the lines of any other entry of this type.
        return std::strcmp(name, INI_ENTRY) == 0 ? h->UserData : nullptr;
    }

    // Each key is read on its own and unknown lines are ignored; a size with a zero or negative
    // side, such as "Size=0,600", is dropped and leaves the previous value.
    static void read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
        WindowGeometry& g = static_cast<WindowStateFile*>(entry)->saved_;
        int a = 0;
        int b = 0;
        if (std::sscanf(line, "Pos=%d,%d", &a, &b) == 2) {
            g.pos = {a, b};
        } else if (std::sscanf(line, "Size=%d,%d", &a, &b) == 2 && a > 0 && b > 0) {
            g.size = {a, b};
        } else if (std::sscanf(line, "Maximized=%d", &a) == 1) {
            g.maximized = a != 0;
        }
    }

    static void write_all(ImGuiContext*, ImGuiSettingsHandler* h, ImGuiTextBuffer* out) {
        const auto* owner = static_cast<const WindowStateFile*>(h->UserData);
        // Without live geometry the section is left out, so a save then drops it from the file.
        if (owner->live_ == nullptr) {
            return;
        }
        const WindowGeometry& g = *owner->live_;
        out->appendf("[%s][%s]\n", INI_TYPE, INI_ENTRY);
        if (g.pos) {
            out->appendf("Pos=%d,%d\n", g.pos->first, g.pos->second);
        }
        if (g.size) {
            out->appendf("Size=%d,%d\n", g.size->first, g.size->second);
        }
        out->appendf("Maximized=%d\n\n", g.maximized ? 1 : 0);
    }
};

WindowStateFile::WindowStateFile(std::filesystem::path file) : file_(std::move(file)) {
    // Registered before loading, so the loaded section finds its handler.
    WindowSection::add(*this);
    if (file_.empty()) {
        return;
    }
    auto text = platform::read_small_file(file_, STATE_FILE_LIMIT);
    if (!text) {
        // A missing file is the normal first run and is not logged.
        if (text.error().code != ENOENT) {
            log::warn(log::target::ROOT, "window state not read from {}: {}", file_.string(),
                      text.error().text);
        }
        return;
    }
    ImGui::LoadIniSettingsFromMemory(text->data(), text->size());
}

platform::IoResult WindowStateFile::save() const {
    if (file_.empty()) {
        return {};
    }
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    // and_then stops at the first failure, so a folder that cannot be made leaves the file
    // untouched.
    auto saved = platform::and_then(platform::make_folders(file_.parent_path()), [&] {
        return platform::replace_file(file_, std::string_view(text, size));
    });
    if (!saved) {
        log::warn(log::target::ROOT, "window state not saved to {}: {}", file_.string(),
                  saved.error().text);
    }
    return saved;
}

std::filesystem::path gui_state_file(std::string_view app_name) {
    std::filesystem::path base;
#ifdef _WIN32
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
        base = appdata;
    }
#else
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* pw = getpwuid(getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home != nullptr && *home != '\0') {
            base = std::filesystem::path(home) / ".local" / "share";
        }
    }
#endif
    // No base means an empty path, which the constructor and save() take as no state file.
    if (base.empty()) {
        return {};
    }
    return base / std::string(app_name) / "gui-state.ini";
}

}  // namespace zelvora::gui
