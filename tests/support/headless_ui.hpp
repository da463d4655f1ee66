#pragma once
// The GUI without a window: a toolkit context with the real fonts in its atlas, frames run
// without a renderer, simulated clicks at the rectangles of the item registry and key presses.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gui/gui_context.hpp"
#include "platform/gui/gui_runner.hpp"
#include "platform/gui/widgets.hpp"

struct ImGuiContext;

namespace zelvora::test {

// Counts what the GUI code asks of the window.
class FakeGuiBackend final : public gui::GuiBackend {
  public:
    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;

    int repaint_requests() const;
    std::vector<std::chrono::milliseconds> repaint_after_requests() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    int repaints_ = 0;
    std::vector<std::chrono::milliseconds> after_;
};

class HeadlessUi {
  public:
    using Draw = std::function<void(gui::GuiContext&)>;

    // 640 x 480 display; by default the toolkit's fonts with the built-in Noto Sans last.
    explicit HeadlessUi(std::optional<gui::FontDefinitions> fonts = std::nullopt);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    gui::GuiContext& context() { return ctx_; }
    FakeGuiBackend& backend() { return *backend_; }

    // One frame: fonts brought up to date, then the toolkit frame around `draw`. Returns
    // whether the frame asked for another one to settle.
    bool frame(const Draw& draw);
    bool frame(gui::App& app);
    void frames(int count, const Draw& draw);
    // Frames until the layout has settled (at most `limit`).
    void settle(const Draw& draw, int limit = 10);

    // Hovers the item of the last frame, presses the left button for one frame and releases
    // it on the next. False (and no frames) when the item is not in the registry.
    bool click(std::string_view item_id, const Draw& draw);
    // Escape down for one frame, up on the next.
    void press_escape(const Draw& draw);

    std::optional<gui::ItemInfo> item(std::string_view id) const;

  private:
    ImGuiContext* imgui_ = nullptr;
    std::shared_ptr<FakeGuiBackend> backend_;
    gui::GuiContext ctx_;
};

// The toolkit's default fonts followed by the built-in Noto Sans, as the program installs them
// when neither system font role resolves.
gui::FontDefinitions test_font_definitions();

}  // namespace zelvora::test
