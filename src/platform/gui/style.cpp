/*
 * Builds a fresh style from the toolkit's dark preset, sets roundings, left title alignment and
 * five colours, scales all sizes by the display factor, and replaces the current context's whole
 * style with it.
 */
#include "platform/gui/style.hpp"

#include <imgui.h>

namespace zelvora::gui {

void apply_style(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.PopupRounding = 4.0f;
    style.GrabRounding = 4.0f;
    style.WindowTitleAlign = ImVec2(0.0f, 0.5f);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = ImVec4(0.86f, 0.86f, 0.86f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(27 / 255.0f, 27 / 255.0f, 27 / 255.0f, 1.0f);
    c[ImGuiCol_PopupBg] = ImVec4(0.10f, 0.10f, 0.11f, 1.0f);
    c[ImGuiCol_Separator] = ImVec4(0.30f, 0.30f, 0.33f, 1.0f);
    c[ImGuiCol_PlotHistogram] = ImVec4(0.22f, 0.47f, 0.82f, 1.0f);
    style.ScaleAllSizes(scale);
    ImGui::GetStyle() = style;
}

}  // namespace zelvora::gui
