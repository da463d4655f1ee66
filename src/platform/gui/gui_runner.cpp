/*
 * Runs the native window: GLFW for the window and its events, the toolkit's GLFW and OpenGL 3
 * backends for input and drawing, and an event loop that draws only when asked. run_native sets up
 * in a fixed order (GLFW, the toolkit context, the saved window state, the hidden window, its
 * display, the toolkit backends, the app), recording each step in a Session whose destructor
 * undoes them in reverse. NativeBackend is the GuiBackend handed to the app: a repaint flag set
 * from any thread and a deadline set on the GUI thread, both consumed by EventLoop. GLFW callbacks
 * write into a LiveWindow through the window's user pointer, and the loop turns that into frames
 * due.
 */
#include "platform/gui/gui_runner.hpp"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/gui/font_atlas.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/gui/window_state.hpp"

namespace zelvora::gui {

NativeBackend::NativeBackend(std::function<void()> wake) : wake_(std::move(wake)) {}

// The flag is set before the wake-up so that the woken loop finds it; after shut_down the flag
// still changes but wake_ is no longer called, so a background task that outlives the window no
// longer reaches GLFW.
void NativeBackend::request_repaint() {
    repaint_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (alive_ && wake_) {
        wake_();
    }
}

// Only an earlier time replaces the stored deadline, so several requests in one frame end in the
// soonest: 500 ms and then 100 ms keeps now plus 100 ms.
void NativeBackend::request_repaint_after(std::chrono::milliseconds delay) {
    const auto at = Clock::now() + delay;
    std::lock_guard lock(mutex_);
    if (!deadline_ || at < *deadline_) {
        deadline_ = at;
    }
}

// Reads and clears in one step, so a request that arrives just after is kept for the next turn of
// the loop.
bool NativeBackend::take_repaint() {
    return repaint_.exchange(false, std::memory_order_acq_rel);
}

bool NativeBackend::repaint_pending() const {
    return repaint_.load(std::memory_order_acquire);
}

std::optional<NativeBackend::Clock::time_point> NativeBackend::deadline() {
    std::lock_guard lock(mutex_);
    return deadline_;
}

void NativeBackend::clear_deadline() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
}

void NativeBackend::shut_down() {
    std::lock_guard lock(mutex_);
    alive_ = false;
}

namespace {

using Clock = std::chrono::steady_clock;

// An input event draws its frame and two more, so that hover states and popups settle.
constexpr int FRAMES_AFTER_INPUT = 3;
// Guard against a layout that never settles.
constexpr int MAX_SETTLE_FRAMES = 10;

// Holds the description of the latest GLFW error, overwritten by each new one, so that failure
// messages can quote it.
std::string& last_glfw_error() {
    static std::string text;
    return text;
}

void on_glfw_error(int code, const char* description) {
    last_glfw_error() =
        fmt::format("{} (GLFW error 0x{:x})", description ? description : "?", code);
}

// With no error recorded the message is `what` alone; otherwise `what`, a colon, then the
// description with the error code in hexadecimal.
std::string glfw_failure(std::string_view what) {
    const std::string& detail = last_glfw_error();
    return detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
}

// Lives as the GLFW window's user pointer; GUI thread only.
struct LiveWindow {
    // Set by any callback; the loop turns it into FRAMES_AFTER_INPUT due frames and clears it.
    bool input = false;
    WindowGeometry geometry;  // the restored (not maximized) geometry, kept up to date
    // Starts from the primary monitor's content scale; scale_changed tells draw_frame to apply the
    // style again.
    float scale = 1.0f;
    bool scale_changed = false;
};

// Valid only once show_window has set the user pointer; the callbacks are installed after that, so
// each of them finds it.
LiveWindow& live_window(GLFWwindow* w) {
    return *static_cast<LiveWindow*>(glfwGetWindowUserPointer(w));
}

void note_input(GLFWwindow* w) {
    live_window(w).input = true;
}

// Installed before the toolkit's backend, which chains to them.
void install_callbacks(GLFWwindow* window) {
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
    // A maximised or minimised window, or one reported with a zero size, keeps the size to restore
    // unchanged; marking the toolkit's settings dirty is what later makes the loop save the state.
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        LiveWindow& s = live_window(w);
        s.input = true;
        if (!glfwGetWindowAttrib(w, GLFW_MAXIMIZED) && !glfwGetWindowAttrib(w, GLFW_ICONIFIED) &&
            width > 0 && height > 0) {
            s.geometry.size = {width, height};
        }
        ImGui::MarkIniSettingsDirty();
    });
    glfwSetWindowPosCallback(window, [](GLFWwindow* w, int x, int y) {
        LiveWindow& s = live_window(w);
        if (!glfwGetWindowAttrib(w, GLFW_MAXIMIZED) && !glfwGetWindowAttrib(w, GLFW_ICONIFIED)) {
            s.geometry.pos = {x, y};
        }
        ImGui::MarkIniSettingsDirty();
    });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int maximized) {
        live_window(w).geometry.maximized = maximized != 0;
        note_input(w);
        ImGui::MarkIniSettingsDirty();
    });
    // Only the horizontal scale is used; a non-positive or unchanged value is ignored, so the
    // style is rebuilt only for a real change.
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float x, float) {
        LiveWindow& s = live_window(w);
        if (x > 0 && x != s.scale) {
            s.scale = x;
            s.scale_changed = true;
            s.input = true;
        }
    });
}

// A saved position is used only where some monitor still shows the window's top edge.
bool position_visible(int x, int y, int width) {
    // Needs more than 40 pixels of overlap horizontally and the top edge at least 40 pixels above
    // the work area's bottom: on a 1920 by 1040 work area at (0,0), a window 800 wide passes at x
    // = -700 (100 > 40) and fails at x = -770 (30).
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0, mw = 0, mh = 0;
        glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
        const bool overlaps_x = x + width > mx + 40 && x < mx + mw - 40;
        const bool overlaps_y = y >= my && y < my + mh - 40;
        if (overlaps_x && overlaps_y) {
            return true;
        }
    }
    return false;
}

// Tears down in reverse order whatever was set up, also on the error paths.
class Session {
  public:
    // Each flag is set only after its step succeeded, so teardown undoes exactly what was done;
    // the backend is marked dead first so that repaint requests stop posting GLFW events before
    // GLFW terminates.
    ~Session() {
        if (backend) {
            backend->shut_down();
        }
        if (opengl_ready) {
            ImGui_ImplOpenGL3_Shutdown();
        }
        if (glfw_backend_ready) {
            ImGui_ImplGlfw_Shutdown();
        }
        if (imgui_context != nullptr) {
            ImGui::DestroyContext(imgui_context);
        }
        if (window != nullptr) {
            glfwDestroyWindow(window);
        }
        if (glfw_ready) {
            glfwTerminate();
        }
    }

    bool glfw_ready = false;
    GLFWwindow* window = nullptr;
    ImGuiContext* imgui_context = nullptr;
    bool glfw_backend_ready = false;
    bool opengl_ready = false;
    std::shared_ptr<NativeBackend> backend;
};

// The error callback is set before glfwInit so that an init failure is recorded for the message.
std::expected<void, std::string> start_glfw(Session& session) {
    glfwSetErrorCallback(on_glfw_error);
    if (glfwInit() != GLFW_TRUE) {
        return std::unexpected(glfw_failure("GLFW could not be initialised"));
    }
    session.glfw_ready = true;
    return {};
}

// No primary monitor, or a non-positive horizontal scale, gives 1.
float primary_monitor_scale() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) {
        return 1.0f;
    }
    float sx = 1.0f;
    float sy = 1.0f;
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    return sx > 0 ? sx : 1.0f;
}

// The toolkit's context exists before the window, so that the saved geometry can size it.
void create_toolkit_context(Session& session) {
    IMGUI_CHECKVERSION();
    session.imgui_context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // saved by us, together with the window geometry
    io.LogFilename = nullptr;
}

// In pixels.
struct WindowSize {
    int width = 0;
    int height = 0;
    int min_width = 1;
    int min_height = 1;
};

// A saved size wins over the options' size; neither goes below the minimum.
WindowSize initial_window_size(const WindowOptions& options, float scale,
                               const WindowGeometry& saved) {
    // Points times scale, rounded and at least 1: 800 points at 1.25 give 1000 pixels. A saved
    // size is taken as pixels unscaled and only raised to the minimum: saved 300 wide with a
    // 400-point minimum at 1.5 ends 600 wide.
    const auto scaled = [scale](float points) {
        return std::max(1, static_cast<int>(std::lround(points * scale)));
    };
    WindowSize size;
    size.min_width = options.min_width > 0 ? scaled(options.min_width) : 1;
    size.min_height = options.min_height > 0 ? scaled(options.min_height) : 1;
    size.width = scaled(options.inner_width);
    size.height = scaled(options.inner_height);
    if (saved.size) {
        size.width = saved.size->first;
        size.height = saved.size->second;
    }
    size.width = std::max(size.width, size.min_width);
    size.height = std::max(size.height, size.min_height);
    return size;
}

// Created hidden, so that it appears only once it has its place.
std::expected<GLFWwindow*, std::string> create_window(Session& session,
                                                      const WindowOptions& options,
                                                      const WindowSize& size) {
    // An OpenGL 3.0 context, matching the GLSL version 130 that the toolkit's OpenGL backend
    // starts with.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    session.window =
        glfwCreateWindow(size.width, size.height, options.title.c_str(), nullptr, nullptr);
    if (session.window == nullptr) {
        return std::unexpected(
            glfw_failure("the window with its OpenGL context could not be created"));
    }
    return session.window;
}

// An empty or zero-sized icon leaves the platform's default.
void set_window_icon(GLFWwindow* window, const Icon& icon) {
    if (icon.rgba.empty() || icon.width <= 0 || icon.height <= 0) {
        return;
    }
    // GLFW copies the pixels; it only takes them as writable.
    GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(window, 1, &image);
}

void restore_saved_position(GLFWwindow* window, LiveWindow& ws, const WindowGeometry& saved,
                            int width) {
    if (saved.pos && position_visible(saved.pos->first, saved.pos->second, width)) {
        glfwSetWindowPos(window, saved.pos->first, saved.pos->second);
        ws.geometry.pos = saved.pos;
    }
}

// Shows the window where it was, maximized when it was, and from then on keeps `ws` up to date.
void show_window(GLFWwindow* window, LiveWindow& ws, const WindowGeometry& saved,
                 const WindowSize& size, const Icon& icon) {
    // The user pointer comes first because the callbacks installed below read it. Showing and
    // maximising come after the callbacks, so the maximise callback records the state; the
    // recorded size starts as the created one.
    glfwSetWindowUserPointer(window, &ws);
    ws.geometry.size = {size.width, size.height};
    ws.geometry.maximized = saved.maximized;
    glfwSetWindowSizeLimits(window, size.min_width, size.min_height, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    set_window_icon(window, icon);
    restore_saved_position(window, ws, saved, size.width);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    install_callbacks(window);
    glfwShowWindow(window);
    if (saved.maximized) {
        glfwMaximizeWindow(window);
    }
    // Without a usable saved position, the place the platform chose is read once the window is
    // shown.
    if (!ws.geometry.pos) {
        int x = 0;
        int y = 0;
        glfwGetWindowPos(window, &x, &y);
        ws.geometry.pos = {x, y};
    }
}

std::expected<void, std::string> start_toolkit_backends(Session& session, GLFWwindow* window) {
    // Each backend's flag is set right after it starts, so a failure of the OpenGL backend still
    // lets Session shut the GLFW one down.
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        return std::unexpected("the toolkit's GLFW backend could not start");
    }
    session.glfw_backend_ready = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        return std::unexpected("the toolkit's OpenGL backend could not start");
    }
    session.opengl_ready = true;
    return {};
}

// Draws frames only when something asks for them, and sleeps otherwise.
class EventLoop {
  public:
    EventLoop(GLFWwindow* window, LiveWindow& ws, NativeBackend& backend, GuiContext& gui, App& app,
              const WindowStateFile& state)
        : window_(window), ws_(ws), backend_(backend), gui_(gui), app_(app), state_(state) {}

    void run() {
        // The close flag is checked again after waiting, so a close arriving with the events ends
        // the loop without drawing; a turn with no frame due goes back to waiting.
        while (!glfwWindowShouldClose(window_)) {
            wait_for_events();
            if (glfwWindowShouldClose(window_)) {
                break;
            }
            take_frame_requests();
            if (frames_due_ == 0) {
                continue;
            }
            int fb_width = 0;
            int fb_height = 0;
            glfwGetFramebufferSize(window_, &fb_width, &fb_height);
            if (fb_width <= 0 || fb_height <= 0) {
                frames_due_ = 0;  // minimised: nothing to draw until it comes back
                continue;
            }
            const bool unsettled = draw_frame(fb_width, fb_height);
            count_drawn_frame(unsettled);
            save_state_when_asked();
        }
    }

  private:
    // Polls while frames are due, sleeps until the earliest timed request, or else until an
    // event comes.
    void wait_for_events() {
        // Never blocks while frames remain or a repaint flag is already set; a deadline 0.25 s
        // away waits at most 0.25 s, and one already passed is only polled.
        if (frames_due_ > 0 || backend_.repaint_pending()) {
            glfwPollEvents();
        } else if (const auto deadline = backend_.deadline()) {
            const auto remaining = std::chrono::duration<double>(*deadline - Clock::now()).count();
            if (remaining > 0) {
                glfwWaitEventsTimeout(remaining);
            } else {
                glfwPollEvents();
            }
        } else {
            glfwWaitEvents();
        }
    }

    void take_frame_requests() {
        // Input raises the due count to three but never lowers a larger one; a repaint request or
        // a passed deadline asks for at least one frame.
        if (ws_.input) {
            ws_.input = false;
            frames_due_ = std::max(frames_due_, FRAMES_AFTER_INPUT);
        }
        if (backend_.take_repaint()) {
            frames_due_ = std::max(frames_due_, 1);
        }
        if (const auto deadline = backend_.deadline(); deadline && *deadline <= Clock::now()) {
            frames_due_ = std::max(frames_due_, 1);
        }
    }

    // True when the layout has not settled.
    bool draw_frame(int fb_width, int fb_height) {
        // The style is applied before the atlas refresh, which then sees the new scale and
        // rebuilds.
        if (ws_.scale_changed) {
            ws_.scale_changed = false;
            apply_style(ws_.scale);
        }
        // A frame answers every timed request made before it; the frame makes new ones.
        backend_.clear_deadline();
        // The texture is recreated only once one exists; before the first frame,
        // ImGui_ImplOpenGL3_NewFrame creates it from the atlas just built.
        if (refresh_font_atlas(backend_, ws_.scale) && texture_uploaded_) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        ImGui_ImplOpenGL3_NewFrame();
        texture_uploaded_ = true;
        ImGui_ImplGlfw_NewFrame();
        frame_begin(ws_.scale);
        // The app builds its widgets between frame_begin and frame_end, which turns them into draw
        // data.
        app_.update(gui_);
        const bool unsettled = frame_end();
        // Drawing comes after frame_end, because frame_end's ImGui::Render produces the draw data
        // used here.
        render(fb_width, fb_height);
        return unsettled;
    }

    void render(int fb_width, int fb_height) {
        glViewport(0, 0, fb_width, fb_height);
        // The clear colour is the current style's window background, at full opacity.
        const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(bg.x, bg.y, bg.z, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
    }

    // An unsettled layout gets one more frame, up to MAX_SETTLE_FRAMES in a row.
    void count_drawn_frame(bool unsettled) {
        // With an unsettled layout each time, 3 due frames go to 2, 1, then 0 raised back to 1,
        // and so on; after ten unsettled frames in a row further ones add none until a settled
        // frame resets the count.
        --frames_due_;
        if (unsettled && settle_frames_ < MAX_SETTLE_FRAMES) {
            ++settle_frames_;
            frames_due_ = std::max(frames_due_, 1);
        } else if (!unsettled) {
            settle_frames_ = 0;
        }
    }

    void save_state_when_asked() {
        ImGuiIO& io = ImGui::GetIO();
        // With IniFilename null, the toolkit raises WantSaveIniSettings instead of writing a file
        // once its settings are dirty; the flag is cleared even when saving fails.
        if (io.WantSaveIniSettings) {
            (void)state_.save();  // logged there; the state is then lost
            io.WantSaveIniSettings = false;
        }
    }

    GLFWwindow* window_;
    LiveWindow& ws_;
    NativeBackend& backend_;
    GuiContext& gui_;
    App& app_;
    const WindowStateFile& state_;
    // Starts with frames due, so the first frames are drawn without waiting for input.
    int frames_due_ = FRAMES_AFTER_INPUT;
    int settle_frames_ = 0;
    // Stays false until the first NewFrame, so refresh_font_atlas's first rebuild does not
    // recreate a texture that does not exist yet.
    bool texture_uploaded_ = false;
};

}  // namespace

std::expected<void, std::string> run_native(std::string_view app_name, WindowOptions options,
                                            CreateApp create_app) {
    // Declared first, so Session is destroyed last and the toolkit and GLFW outlive the window
    // state and the app.
    Session session;
    if (auto started = start_glfw(session); !started) {
        return started;
    }
    LiveWindow ws;
    // The scale is known before the window exists, so the initial size can be given in pixels for
    // that monitor.
    ws.scale = primary_monitor_scale();

    create_toolkit_context(session);
    // The saved state is read before the window is created, since its size, position and maximised
    // flag come from it.
    WindowStateFile state(gui_state_file(app_name));
    state.follow(ws.geometry);

    const WindowSize size = initial_window_size(options, ws.scale, state.saved());
    const auto window = create_window(session, options, size);
    if (!window) {
        return std::unexpected(window.error());
    }
    show_window(*window, ws, state.saved(), size, options.icon);
    if (auto started = start_toolkit_backends(session, *window); !started) {
        return started;
    }
    apply_style(ws.scale);

    // glfwPostEmptyEvent wakes glfwWaitEvents from any thread, which lets request_repaint end the
    // loop's sleep.
    session.backend = std::make_shared<NativeBackend>([] { glfwPostEmptyEvent(); });
    GuiContext gui(session.backend);
    CreationContext creation(gui);
    std::unique_ptr<App> app = create_app(creation);
    if (!app) {
        return std::unexpected("the application could not be created");
    }
    // Runs until the window is asked to close; the state is then saved once more, so the last
    // geometry is kept even without a pending save.
    EventLoop(*window, ws, *session.backend, gui, *app, state).run();
    (void)state.save();
    // The app is destroyed here, before Session shuts down the toolkit and GLFW it may still hold
    // on to.
    app.reset();
    return {};
}

}  // namespace zelvora::gui
