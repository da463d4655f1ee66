#pragma once
// The picture glyphs: characters above U+FFFF and symbols that only a colour or bitmap face has,
// rasterised by us and placed in the atlas as custom glyphs at their private-use stand-ins.
//
// Supports:
//  - colour (BGRA) and grey bitmaps from scalable faces and from bitmap strikes, scaled to the
//    em size with a premultiplied filter.
// Does not:
//  - draw colour layers (COLR) or SVG glyphs beyond what FreeType renders itself;
//  - tint colour pictures with the text colour.
#include <imgui.h>

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/gui/detail/font_faces.hpp"

namespace zelvora::gui::detail {

// A picture glyph in straight (not premultiplied) RGBA; metrics in pixels.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    bool colour = false;
    float left = 0;
    float top = 0;  // above the baseline
    float advance = 0;
};

// The character drawn by the face at an em size of `em_px` pixels; nothing when the face lacks
// it or cannot draw it.
std::optional<Picture> draw_picture(const Face& face, char32_t c, float em_px);

// A picture given a custom glyph rectangle in a font of the atlas.
struct PlacedPicture {
    int rect = 0;
    ImFont* font = nullptr;
    ImWchar stand_in = 0;
    const Picture* picture = nullptr;
};

// The pictures drawn in one atlas build, by face, character and em size in quarter pixels; the
// placed pictures point into it.
using PictureCache = std::map<std::tuple<const Face*, char32_t, long>, Picture>;

// Reserves a custom glyph in `font` for each (stand-in, face) picture at an em size of `em_px`
// pixels; `source` gives each stand-in's character. Pictures that cannot be drawn are left out.
void add_picture_glyphs(ImFontAtlas& atlas, ImFont* font,
                        const std::vector<std::pair<char32_t, const Face*>>& pictures,
                        const std::map<char32_t, char32_t>& source, double em_px,
                        PictureCache& cache, std::vector<PlacedPicture>& placed);

// After the atlas is built: copies the pictures into its texture and sets their glyphs on the
// font's baseline. Marks the texture as coloured.
void paint_pictures(ImFontAtlas& atlas, const std::vector<PlacedPicture>& placed);

}  // namespace zelvora::gui::detail
