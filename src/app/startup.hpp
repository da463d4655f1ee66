#pragma once
// Start-up of the program: logger, runtime, icon, window, and the application object that the
// window creates once.
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "platform/gui/fonts.hpp"
#include "platform/gui/gui_context.hpp"
#include "platform/gui/gui_runner.hpp"
#include "platform/runtime.hpp"

namespace zelvora::app {

// Given to the GUI toolkit for its saved state.
inline constexpr std::string_view APP_NAME = "ZelvoraDownloader";

// The application object of the window: the state, updated once per frame.
class DownloaderGuiApp final : public gui::App {
  public:
    explicit DownloaderGuiApp(DownloaderApp state) : state_(std::move(state)) {}
    void update(gui::GuiContext& ctx) override;
    DownloaderApp& state() { return state_; }

  private:
    DownloaderApp state_;
};

// The repaint interface of the window as the application state holds it.
AppContext app_context(const gui::GuiContext& ctx);

// The toolkit's fonts with the two system fonts in front (each one that cannot be read gives its
// warning line and is left out) and the built-in Noto Sans last.
gui::FontDefinitions program_font_definitions(const gui::SystemFontPaths& paths);

// Every text and icon the window can show, so that the first atlas already holds their glyphs.
void register_program_glyphs();

// The folder of the executable; "." when its path is unknown or has no parent; the empty path
// when that parent is empty (a bare file name).
std::filesystem::path default_save_dir(const std::optional<std::filesystem::path>& executable);
std::optional<std::filesystem::path> executable_path();

// The creation callback: fonts, the catalogue channel and its task, and the initial state.
std::unique_ptr<gui::App> create_app(gui::CreationContext& creation,
                                     platform::RuntimeHandle runtime);

// The whole run of the program: 0 after the window has closed, 101 after a fatal start-up
// failure (its message is on the standard error stream).
int run_program();

}  // namespace zelvora::app
