#include "support/headless_ui.hpp"

#include <imgui.h>

#include "platform/gui/font_atlas.hpp"

namespace zelvora::test {

namespace {
// The index the GLFW backend maps Escape to; any free slot would do.
constexpr int ESCAPE_INDEX = 256;
}  // namespace

void FakeGuiBackend::request_repaint() {
    std::lock_guard lock(mutex_);
    ++repaints_;
}

void FakeGuiBackend::request_repaint_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    after_.push_back(delay);
}

int FakeGuiBackend::repaint_requests() const {
    std::lock_guard lock(mutex_);
    return repaints_;
}

std::vector<std::chrono::milliseconds> FakeGuiBackend::repaint_after_requests() const {
    std::lock_guard lock(mutex_);
    return after_;
}

void FakeGuiBackend::clear() {
    std::lock_guard lock(mutex_);
    repaints_ = 0;
    after_.clear();
}

gui::FontDefinitions test_font_definitions() {
    gui::FontDefinitions defs = gui::default_font_definitions();
    defs.font_data.emplace("NotoSans", gui::builtin_noto_sans());
    defs.family(gui::FontFamily::Proportional).emplace_back("NotoSans");
    return defs;
}

HeadlessUi::HeadlessUi(std::optional<gui::FontDefinitions> fonts)
    : backend_(std::make_shared<FakeGuiBackend>()), ctx_(backend_) {
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Escape] = ESCAPE_INDEX;
    gui::apply_style(1.0f);
    // Clicks go to the rectangles of the registry, which the program leaves off.
    gui::ItemRegistry::set_recording(true);
    backend_->set_pending_fonts(fonts ? std::move(*fonts) : test_font_definitions());
    gui::refresh_font_atlas(*backend_, 1.0f);
}

HeadlessUi::~HeadlessUi() {
    ImGui::DestroyContext(imgui_);
}

bool HeadlessUi::frame(const Draw& draw) {
    ImGui::SetCurrentContext(imgui_);
    gui::refresh_font_atlas(*backend_, 1.0f);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    gui::frame_begin(1.0f);
    draw(ctx_);
    return gui::frame_end();
}

bool HeadlessUi::frame(gui::App& app) {
    return frame([&app](gui::GuiContext& ctx) { app.update(ctx); });
}

void HeadlessUi::frames(int count, const Draw& draw) {
    for (int i = 0; i < count; ++i) {
        frame(draw);
    }
}

void HeadlessUi::settle(const Draw& draw, int limit) {
    for (int i = 0; i < limit && frame(draw); ++i) {
    }
}

bool HeadlessUi::click(std::string_view item_id, const Draw& draw) {
    const auto target = gui::ItemRegistry::find(item_id);
    if (!target) {
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(target->center_x(), target->center_y());
    io.MouseDown[0] = false;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    return true;
}

void HeadlessUi::press_escape(const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[ESCAPE_INDEX] = true;
    frame(draw);
    io.KeysDown[ESCAPE_INDEX] = false;
    frame(draw);
}

std::optional<gui::ItemInfo> HeadlessUi::item(std::string_view id) const {
    return gui::ItemRegistry::find(id);
}

}  // namespace zelvora::test
