#pragma once
// The native window: GLFW with an OpenGL context, the toolkit's event loop and its saved state.
//
// Supports:
//  - one window, run on the calling thread: OpenGL 3.0 with vertical sync, an icon, a minimum
//    size, sizes in points scaled by the primary monitor's content scale (a later change of the
//    scale restyles the widgets and rebuilds the fonts);
//  - frames only when asked for: after input (and two more), on repaint requests from any
//    thread, at the times of timed requests, and while the layout settles (ten in a row at most);
//  - the saved state of window_state.hpp, read before the window opens, saved whenever the
//    toolkit asks and once more at the end; a saved position is used only where a monitor
//    still shows the window's top edge.
// Does not:
//  - open a second window, draw while the window is minimised, or redraw on a timer of its own.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/gui_context.hpp"
#include "platform/gui/ico.hpp"

namespace zelvora::gui {

// Sizes in points; the window scales them by the monitor's content scale.
struct WindowOptions {
    std::string title;
    float inner_width = 640;
    float inner_height = 480;
    float min_width = 0;
    float min_height = 0;
    bool resizable = true;
    Icon icon;  // empty: the desktop's default icon
};

// The window's side of the GUI context. A repaint request from any thread sets a flag and wakes
// the event loop through `wake` (GLFW's empty event); after shut_down() it only sets the flag,
// since tasks may outlive the window. Timed requests keep the earliest deadline.
class NativeBackend final : public GuiBackend {
  public:
    using Clock = std::chrono::steady_clock;

    explicit NativeBackend(std::function<void()> wake);

    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;

    // Event loop: takes the flag of the requests made since the last call.
    bool take_repaint();
    bool repaint_pending() const;
    std::optional<Clock::time_point> deadline();
    void clear_deadline();
    void shut_down();

  private:
    std::function<void()> wake_;
    std::atomic<bool> repaint_{false};
    std::mutex mutex_;
    bool alive_ = true;
    std::optional<Clock::time_point> deadline_;
};

// The application object: drawn once per frame on the GUI thread.
class App {
  public:
    virtual ~App() = default;
    virtual void update(GuiContext& ctx) = 0;
};

// What the creation callback gets: the window and its drawing context exist at that point.
class CreationContext {
  public:
    explicit CreationContext(GuiContext ctx) : ctx_(std::move(ctx)) {}
    const GuiContext& gui_context() const { return ctx_; }
    void install_fonts(FontDefinitions definitions) const {
        gui::install_fonts(ctx_, std::move(definitions));
    }

  private:
    GuiContext ctx_;
};

using CreateApp = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window, calls `create_app` once, then runs the event loop on the calling thread
// until the window is closed. Frames are drawn on input (plus two more so that widgets settle),
// on repaint requests and at the times asked for with request_repaint_after; otherwise the loop
// sleeps. The App is destroyed before this returns. Fails with a description when the window
// or its OpenGL context cannot be created.
std::expected<void, std::string> run_native(std::string_view app_name, WindowOptions options,
                                            CreateApp create_app);

}  // namespace zelvora::gui
