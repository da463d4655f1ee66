#pragma once
// Builds the atlas: one merged font per text style and icon size, from the installed font
// definitions and the registered characters. Each character goes to the first face of its
// family that has it; outline faces go to the toolkit's FreeType builder, the others become
// picture glyphs. Strong text uses the installed bold face where it has the letter.
//
// Supports:
//  - the proportional and monospace families, at any scale.
// Does not:
//  - build on another thread, or keep more than one atlas (the state is the current context's).
#include <imgui.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/gui/detail/font_faces.hpp"
#include "platform/gui/fonts.hpp"

namespace zelvora::gui::detail {

struct FontSpec {
    float size;
    FontFamily family;
    bool bold;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// The fonts that every atlas holds, the body font first.
std::vector<FontSpec> font_specs();

struct BuiltFont {
    FontSpec spec;
    ImFont* font = nullptr;
};

struct AtlasState {
    InstalledBoldFaces bold_faces;
    ImFontAtlas* atlas = nullptr;
    int font_count = 0;
    std::optional<FontDefinitions> definitions;  // the atlas reads their bytes in place
    std::uint64_t generation = 0;
    float scale = 0;
    std::vector<BuiltFont> fonts;
    std::deque<std::vector<ImWchar>> ranges;  // the builder keeps pointers to them
};

AtlasState& atlas_state();

// Rebuilds `atlas` from scratch; falls back to the toolkit's bitmap font when the builder fails.
void build_atlas(ImFontAtlas& atlas, const FontDefinitions& defs, float scale, AtlasState& st);

}  // namespace zelvora::gui::detail
