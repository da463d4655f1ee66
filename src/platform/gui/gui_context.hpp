#pragma once
// The GUI context: the handle through which frames and background tasks reach the window.
//
// Supports:
//  - repaint requests from any thread, and a RepaintHandle for background tasks, which may
//    outlive the window (their requests then change nothing);
//  - on the GUI thread, a frame after a delay and a font set for the next frame.
// Does not:
//  - own the window: every copy shares the one backend, and none closes it;
//  - take timed requests or font sets from threads other than the GUI's.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/gui/fonts.hpp"
#include "platform/repaint.hpp"

namespace zelvora::gui {

// What a window (or a test harness) offers to the code that runs in its frames.
class GuiBackend : public platform::Repainter {
  public:
    // Any thread; wakes the event loop at once.
    void request_repaint() override = 0;
    // GUI thread: another frame at the latest after `delay`, even without input.
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;

    // GUI thread: the font set that the next frame starts with.
    void set_pending_fonts(FontDefinitions definitions) { pending_fonts_ = std::move(definitions); }
    std::optional<FontDefinitions> take_pending_fonts() {
        auto taken = std::move(pending_fonts_);
        pending_fonts_.reset();
        return taken;
    }

  private:
    std::optional<FontDefinitions> pending_fonts_;
};

// Cheap copyable handle to the window's backend.
class GuiContext final : public platform::Repainter {
  public:
    explicit GuiContext(std::shared_ptr<GuiBackend> backend) : backend_(std::move(backend)) {}

    void request_repaint() override { backend_->request_repaint(); }
    void request_repaint_after(std::chrono::milliseconds delay) const {
        backend_->request_repaint_after(delay);
    }
    // For background tasks: a handle of the repaint interface alone.
    platform::RepaintHandle repaint_handle() const { return platform::RepaintHandle(backend_); }

    GuiBackend& backend() const { return *backend_; }

  private:
    std::shared_ptr<GuiBackend> backend_;
};

// Takes effect from the next frame; installing the set already in use changes nothing.
inline void install_fonts(const GuiContext& gui, FontDefinitions definitions) {
    gui.backend().set_pending_fonts(std::move(definitions));
}

}  // namespace zelvora::gui
