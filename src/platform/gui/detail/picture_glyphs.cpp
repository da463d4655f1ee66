#include "platform/gui/detail/picture_glyphs.hpp"

#include <stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zelvora::gui::detail {

std::optional<Picture> draw_picture(const Face& face, char32_t c, float em_px) {
    FT_Face ft = face.ft;
    const FT_UInt index = FT_Get_Char_Index(ft, c);
    // Index zero is FreeType's missing glyph; an em below one pixel draws nothing.
    if (index == 0 || em_px < 1.0f) {
        return std::nullopt;
    }
    float scale = 1.0f;
    if (FT_IS_SCALABLE(ft)) {
        // The em is rounded to whole pixels and scale stays 1, so the bitmap already has the
        // wanted size.
        if (FT_Set_Pixel_Sizes(ft, 0, static_cast<FT_UInt>(std::lround(em_px))) != 0) {
            return std::nullopt;
        }
    } else {
        // Bitmap strikes: the smallest one at least as large as wanted (scaled down), else
        // the largest.
        int best = -1;
        int largest = -1;
        for (int i = 0; i < ft->num_fixed_sizes; ++i) {
            const auto ppem = ft->available_sizes[i].y_ppem;
            if (largest < 0 || ppem > ft->available_sizes[largest].y_ppem) {
                largest = i;
            }
            // Strike sizes are 26.6 fixed point, hence the division by 64. With strikes of 20, 64
            // and 136 pixels and an em of 40, the 64 strike is chosen.
            if (ppem / 64.0 >= em_px && (best < 0 || ppem < ft->available_sizes[best].y_ppem)) {
                best = i;
            }
        }
        if (best < 0) {
            // No strike is large enough, so the largest is used and scaled up.
            best = largest;
        }
        if (best < 0 || FT_Select_Size(ft, best) != 0) {
            // A face with no strikes at all yields nothing.
            return std::nullopt;
        }
        // The 64-pixel strike for a 40-pixel em gives 0.625.
        scale = em_px / static_cast<float>(ft->size->metrics.y_ppem);
    }
    // FT_LOAD_COLOR asks colour faces for BGRA bitmaps instead of grey outlines.
    if (FT_Load_Glyph(ft, index, FT_LOAD_COLOR | FT_LOAD_TARGET_LIGHT) != 0) {
        return std::nullopt;
    }
    FT_GlyphSlot slot = ft->glyph;
    // Strike glyphs arrive as bitmaps already; outlines are rendered to 8-bit grey coverage.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
        return std::nullopt;
    }
    const FT_Bitmap& bm = slot->bitmap;
    const int sw = static_cast<int>(bm.width);
    const int sh = static_cast<int>(bm.rows);
    // An empty bitmap, as for a space, yields no picture.
    if (sw <= 0 || sh <= 0) {
        return std::nullopt;
    }
    const bool colour = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
    // Any other pixel mode, such as one-bit mono, is rejected.
    if (!colour && bm.pixel_mode != FT_PIXEL_MODE_GRAY) {
        return std::nullopt;
    }
    // Premultiplied float RGBA, so that filtering does not bleed dark fringes.
    std::vector<float> src(std::size_t(sw) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        // Rows are stepped by the pitch, which can be wider than the width.
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < sw; ++x) {
            float* p = &src[(std::size_t(y) * sw + x) * 4];
            if (colour) {
                // FreeType's BGRA is already premultiplied, so only the channel order is swapped.
                p[0] = row[x * 4 + 2] / 255.0f;
                p[1] = row[x * 4 + 1] / 255.0f;
                p[2] = row[x * 4 + 0] / 255.0f;
                p[3] = row[x * 4 + 3] / 255.0f;
            } else {
                const float a = row[x] / 255.0f;
                // Grey coverage becomes white premultiplied by itself, so alpha carries the shape.
                p[0] = p[1] = p[2] = p[3] = a;
            }
        }
    }
    Picture pic;
    pic.colour = colour;
    // A 136-wide strike glyph at scale 0.625 becomes 85 wide; a picture is never less than one
    // pixel.
    pic.width = std::max(1, static_cast<int>(std::lround(sw * scale)));
    pic.height = std::max(1, static_cast<int>(std::lround(sh * scale)));
    pic.left = std::round(slot->bitmap_left * scale);
    // Left is rounded here, but top is not; paint_pictures rounds the final glyph position.
    pic.top = slot->bitmap_top * scale;
    // The advance is in 26.6 fixed point, like the strike sizes.
    pic.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f * scale);
    std::vector<float> dst(std::size_t(pic.width) * pic.height * 4);
    if (pic.width == sw && pic.height == sh) {
        // Same size: the pixels are copied without filtering.
        dst = src;
    } else {
        // Four channels with alpha in the fourth. The Mitchell filter works on premultiplied
        // values and clamps at the edges.
        stbir_resize_float_generic(src.data(), sw, sh, sw * 4 * static_cast<int>(sizeof(float)),
                                   dst.data(), pic.width, pic.height,
                                   pic.width * 4 * static_cast<int>(sizeof(float)), 4, 3,
                                   STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr);
    }
    pic.rgba.resize(dst.size());
    for (std::size_t i = 0; i < dst.size(); i += 4) {
        // The filter can overshoot, so alpha is clamped before dividing by it.
        const float a = std::clamp(dst[i + 3], 0.0f, 1.0f);
        for (int k = 0; k < 3; ++k) {
            // Colour is un-premultiplied; grey pictures get white colour and keep only their
            // alpha.
            const float straight = colour ? (a > 0.0f ? dst[i + k] / a : 0.0f) : 1.0f;
            pic.rgba[i + k] =
                static_cast<std::uint8_t>(std::lround(std::clamp(straight, 0.0f, 1.0f) * 255));
        }
        pic.rgba[i + 3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
    return pic;
}

void add_picture_glyphs(ImFontAtlas& atlas, ImFont* font,
                        const std::vector<std::pair<char32_t, const Face*>>& pictures,
                        const std::map<char32_t, char32_t>& source, double em_px,
                        PictureCache& cache, std::vector<PlacedPicture>& placed) {
    for (const auto& [stand_in, face] : pictures) {
        const char32_t c = source.at(stand_in);
        // The em size is keyed in quarter pixels: 13.3 pixels gives 53.
        const auto key = std::make_tuple(face, c, std::lround(em_px * 4));
        auto it = cache.find(key);
        if (it == cache.end()) {
            auto pic = draw_picture(*face, c, static_cast<float>(em_px));
            if (!pic) {
                // An undrawable picture reserves no rectangle and so gets no glyph.
                continue;
            }
            it = cache.emplace(key, std::move(*pic)).first;
        }
        const Picture& pic = it->second;
        const int rect = atlas.AddCustomRectFontGlyph(
            font, static_cast<ImWchar>(stand_in), pic.width, pic.height,
            std::max(pic.advance, static_cast<float>(pic.width)), ImVec2(pic.left, 0));
        // The stored pointer stays valid because map nodes do not move when others are inserted.
        placed.push_back({rect, font, static_cast<ImWchar>(stand_in), &pic});
    }
}

void paint_pictures(ImFontAtlas& atlas, const std::vector<PlacedPicture>& placed) {
    unsigned char* pixels = nullptr;
    int tex_w = 0;
    int tex_h = 0;
    // Builds the atlas if it is not built yet and returns its RGBA texture.
    atlas.GetTexDataAsRGBA32(&pixels, &tex_w, &tex_h);
    atlas.TexPixelsUseColors = true;
    for (const PlacedPicture& p : placed) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(p.rect);
        if (!r->IsPacked()) {
            // A rectangle that did not fit in the texture is skipped.
            continue;
        }
        for (int y = 0; y < p.picture->height; ++y) {
            // Copies row by row, because the texture rows are tex_w pixels apart.
            std::copy_n(&p.picture->rgba[std::size_t(y) * p.picture->width * 4],
                        p.picture->width * 4, pixels + (std::size_t(r->Y + y) * tex_w + r->X) * 4);
        }
        // Sit on the font's baseline; colour pictures ignore the text colour's tint.
        auto* glyph = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(p.stand_in));
        if (glyph != nullptr) {
            // Ascent 12 and a picture top of 10 put the picture's top edge 2 pixels below the
            // line's top.
            glyph->Y0 = std::round(p.font->Ascent - p.picture->top);
            glyph->Y1 = glyph->Y0 + static_cast<float>(p.picture->height);
            // A Colored glyph is drawn without the text colour's tint.
            glyph->Colored = p.picture->colour ? 1 : 0;
        }
    }
}

}  // namespace zelvora::gui::detail
