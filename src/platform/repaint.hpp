#pragma once
// The one way background work wakes the GUI: a repaint request that any thread may make.
#include <memory>

namespace zelvora::platform {

class Repainter {
  public:
    virtual ~Repainter() = default;
    // Asks the GUI for a new frame as soon as possible; callable from any thread, never blocks.
    virtual void request_repaint() = 0;
};

// Cheap shared handle to the GUI's repaint interface (the "GUI context" of background tasks).
// An empty handle is allowed: requests on it are dropped (tools without a window).
class RepaintHandle {
  public:
    RepaintHandle() = default;
    explicit RepaintHandle(std::shared_ptr<Repainter> r) : impl_(std::move(r)) {}
    void request_repaint() const {
        if (impl_) {
            impl_->request_repaint();
        }
    }
    explicit operator bool() const { return static_cast<bool>(impl_); }

  private:
    std::shared_ptr<Repainter> impl_;
};

}  // namespace zelvora::platform
