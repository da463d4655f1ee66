#include "platform/gui/font_atlas.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <stb_image_resize.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/gui/gui_context.hpp"

namespace zelvora::gui {

namespace {

// ImWchar is 16 bits wide here: characters above U+FFFF, and symbols that only a colour font
// has, are drawn as pictures placed at private-use codepoints.
constexpr char32_t kPuaFirst = 0xE000;
constexpr char32_t kPuaLast = 0xF8FF;
constexpr char32_t kReplacement = 0xFFFD;

// ---------------------------------------------------------------------------------------------
// Registered characters

struct GlyphRegistry {
    std::mutex mutex;
    std::vector<bool> bmp = std::vector<bool>(0x10000, false);
    std::vector<char32_t> astral;  // above U+FFFF, in the order they were first seen
    std::unordered_map<char32_t, char32_t> stand_in;
    char32_t next_stand_in = kPuaFirst;
    std::uint64_t generation = 1;

    GlyphRegistry() {
        // Basic Latin, Latin-1, Latin Extended-A and -B, Greek, Cyrillic: enough for the
        // file and folder names that the window shows.
        const std::pair<char32_t, char32_t> blocks[] = {{0x20, 0x7E},
                                                        {0xA0, 0x24F},
                                                        {0x370, 0x3FF},
                                                        {0x400, 0x4FF},
                                                        {kReplacement, kReplacement}};
        for (auto [first, last] : blocks) {
            for (char32_t c = first; c <= last; ++c) {
                bmp[c] = true;
            }
        }
    }

    // Caller holds the mutex.
    void add(char32_t c) {
        if (c < 0x20 || (c >= kPuaFirst && c <= kPuaLast)) {
            return;
        }
        if (c <= 0xFFFF) {
            if (!bmp[c]) {
                bmp[c] = true;
                ++generation;
            }
        } else if (std::find(astral.begin(), astral.end(), c) == astral.end()) {
            astral.push_back(c);
            ++generation;
        }
    }

    // Caller holds the mutex. Zero when the private-use area is used up.
    char32_t assign_stand_in(char32_t c) {
        if (auto it = stand_in.find(c); it != stand_in.end()) {
            return it->second;
        }
        if (next_stand_in > kPuaLast) {
            return 0;
        }
        stand_in.emplace(c, next_stand_in);
        return next_stand_in++;
    }
};

GlyphRegistry& registry() {
    static GlyphRegistry r;
    return r;
}

// One character from UTF-8; malformed sequences give U+FFFD and consume one byte.
char32_t next_codepoint(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + length > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// ---------------------------------------------------------------------------------------------
// Faces opened for planning and for drawing the picture glyphs

FT_Library atlas_library() {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    return library;
}

struct Face {
    const FontData* data = nullptr;
    FT_Face ft = nullptr;
    // Outline faces go to the toolkit's builder; colour and bitmap-only faces are drawn by us.
    bool outline = false;
    double ascender = 0;
    double descender = 0;
    double units_per_em = 1;

    bool has(char32_t c) const { return FT_Get_Char_Index(ft, c) != 0; }
    // Line height (ascender to descender) per em: the builder sizes fonts by it.
    double line_per_em() const {
        const double line = (ascender - descender) / units_per_em;
        return line > 0.1 ? line : 1.0;
    }
};

class Faces {
  public:
    explicit Faces(const FontDefinitions& defs) {
        for (const auto& [key, data] : defs.font_data) {
            FT_Face ft = nullptr;
            const auto bytes = data.bytes();
            if (FT_New_Memory_Face(atlas_library(), bytes.data(),
                                   static_cast<FT_Long>(bytes.size()), data.index, &ft) != 0) {
                continue;
            }
            if (FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0) {
                FT_Done_Face(ft);
                continue;
            }
            Face face;
            face.data = &data;
            face.ft = ft;
            face.outline = FT_IS_SCALABLE(ft) && !FT_HAS_COLOR(ft);
            face.ascender = ft->ascender;
            face.descender = ft->descender;
            face.units_per_em = ft->units_per_EM > 0 ? ft->units_per_EM : 1;
            faces_.emplace(key, face);
        }
    }
    ~Faces() {
        for (auto& [key, face] : faces_) {
            FT_Done_Face(face.ft);
        }
    }
    Faces(const Faces&) = delete;
    Faces& operator=(const Faces&) = delete;

    const Face* find(const std::string& key) const {
        auto it = faces_.find(key);
        return it == faces_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, Face> faces_;
};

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

std::optional<Picture> draw_picture(const Face& face, char32_t c, float em_px) {
    FT_Face ft = face.ft;
    const FT_UInt index = FT_Get_Char_Index(ft, c);
    if (index == 0 || em_px < 1.0f) {
        return std::nullopt;
    }
    float scale = 1.0f;
    if (FT_IS_SCALABLE(ft)) {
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
            if (ppem / 64.0 >= em_px && (best < 0 || ppem < ft->available_sizes[best].y_ppem)) {
                best = i;
            }
        }
        if (best < 0) {
            best = largest;
        }
        if (best < 0 || FT_Select_Size(ft, best) != 0) {
            return std::nullopt;
        }
        scale = em_px / static_cast<float>(ft->size->metrics.y_ppem);
    }
    if (FT_Load_Glyph(ft, index, FT_LOAD_COLOR | FT_LOAD_TARGET_LIGHT) != 0) {
        return std::nullopt;
    }
    FT_GlyphSlot slot = ft->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
        return std::nullopt;
    }
    const FT_Bitmap& bm = slot->bitmap;
    const int sw = static_cast<int>(bm.width);
    const int sh = static_cast<int>(bm.rows);
    if (sw <= 0 || sh <= 0) {
        return std::nullopt;
    }
    const bool colour = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
    if (!colour && bm.pixel_mode != FT_PIXEL_MODE_GRAY) {
        return std::nullopt;
    }
    // Premultiplied float RGBA, so that filtering does not bleed dark fringes.
    std::vector<float> src(std::size_t(sw) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < sw; ++x) {
            float* p = &src[(std::size_t(y) * sw + x) * 4];
            if (colour) {
                p[0] = row[x * 4 + 2] / 255.0f;
                p[1] = row[x * 4 + 1] / 255.0f;
                p[2] = row[x * 4 + 0] / 255.0f;
                p[3] = row[x * 4 + 3] / 255.0f;
            } else {
                const float a = row[x] / 255.0f;
                p[0] = p[1] = p[2] = p[3] = a;
            }
        }
    }
    Picture pic;
    pic.colour = colour;
    pic.width = std::max(1, static_cast<int>(std::lround(sw * scale)));
    pic.height = std::max(1, static_cast<int>(std::lround(sh * scale)));
    pic.left = std::round(slot->bitmap_left * scale);
    pic.top = slot->bitmap_top * scale;
    pic.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f * scale);
    std::vector<float> dst(std::size_t(pic.width) * pic.height * 4);
    if (pic.width == sw && pic.height == sh) {
        dst = src;
    } else {
        stbir_resize_float_generic(src.data(), sw, sh, sw * 4 * static_cast<int>(sizeof(float)),
                                   dst.data(), pic.width, pic.height,
                                   pic.width * 4 * static_cast<int>(sizeof(float)), 4, 3,
                                   STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr);
    }
    pic.rgba.resize(dst.size());
    for (std::size_t i = 0; i < dst.size(); i += 4) {
        const float a = std::clamp(dst[i + 3], 0.0f, 1.0f);
        for (int k = 0; k < 3; ++k) {
            const float straight = colour ? (a > 0.0f ? dst[i + k] / a : 0.0f) : 1.0f;
            pic.rgba[i + k] =
                static_cast<std::uint8_t>(std::lround(std::clamp(straight, 0.0f, 1.0f) * 255));
        }
        pic.rgba[i + 3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
    return pic;
}

// ---------------------------------------------------------------------------------------------
// The fonts of the styles

struct FontSpec {
    float size;
    FontFamily family;
    bool bold;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

std::vector<FontSpec> font_specs() {
    std::vector<FontSpec> specs;
    auto add = [&specs](FontSpec s) {
        if (std::find(specs.begin(), specs.end(), s) == specs.end()) {
            specs.push_back(s);
        }
    };
    // The body font first: it is the atlas's default font.
    add({text_style_size(TextStyle::Body), FontFamily::Proportional, false});
    add({text_style_size(TextStyle::Heading), FontFamily::Proportional, false});
    add({text_style_size(TextStyle::Small), FontFamily::Proportional, false});
    add({text_style_size(TextStyle::Strong), FontFamily::Proportional, true});
    add({text_style_size(TextStyle::Monospace), FontFamily::Monospace, false});
    // The explicit sizes of the icons.
    for (float size : {14.0f, 16.0f, 22.0f}) {
        add({size, FontFamily::Proportional, false});
        add({size, FontFamily::Monospace, false});
    }
    return specs;
}

struct BuiltFont {
    FontSpec spec;
    ImFont* font = nullptr;
};

struct PlacedPicture {
    int rect = 0;
    ImFont* font = nullptr;
    ImWchar stand_in = 0;
    const Picture* picture = nullptr;
};

struct AtlasState {
    // The installed bold face of each regular face, by its family name and file size (none: drawn
    // emboldened), looked up once; the atlas reads their bytes in place.
    std::map<std::pair<std::string, std::size_t>, std::optional<FontData>> bold_faces;
    ImFontAtlas* atlas = nullptr;
    int font_count = 0;
    std::optional<FontDefinitions> definitions;  // the atlas reads their bytes in place
    std::uint64_t generation = 0;
    float scale = 0;
    std::vector<BuiltFont> fonts;
    std::deque<std::vector<ImWchar>> ranges;  // the builder keeps pointers to them
};

AtlasState& atlas_state() {
    static AtlasState s;
    return s;
}

std::vector<ImWchar> to_ranges(std::vector<char32_t> cps) {
    std::sort(cps.begin(), cps.end());
    std::vector<ImWchar> ranges;
    for (std::size_t i = 0; i < cps.size();) {
        std::size_t j = i;
        while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) {
            ++j;
        }
        ranges.push_back(static_cast<ImWchar>(cps[i]));
        ranges.push_back(static_cast<ImWchar>(cps[j]));
        i = j + 1;
    }
    ranges.push_back(0);
    return ranges;
}

// Which face draws each registered character in one family.
struct FamilyPlan {
    std::vector<const Face*> faces;                          // outline faces in family order
    std::vector<std::vector<char32_t>> text;                 // per outline face: its characters
    std::vector<std::pair<char32_t, const Face*>> pictures;  // (stand-in, face)
    std::map<char32_t, char32_t> picture_source;             // stand-in -> character
};

void build_atlas(ImFontAtlas& atlas, const FontDefinitions& defs, float scale, AtlasState& st) {
    std::vector<char32_t> bmp;
    std::vector<char32_t> astral;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        for (char32_t c = 0; c <= 0xFFFF; ++c) {
            if (reg.bmp[c]) {
                bmp.push_back(c);
            }
        }
        astral = reg.astral;
        st.generation = reg.generation;
    }

    const Faces faces(defs);
    auto family_faces = [&](FontFamily f) {
        std::vector<const Face*> list;
        if (auto it = defs.families.find(f); it != defs.families.end()) {
            for (const auto& key : it->second) {
                const Face* face = faces.find(key);
                if (face != nullptr && std::find(list.begin(), list.end(), face) == list.end()) {
                    list.push_back(face);
                }
            }
        }
        return list;
    };
    const std::map<FontFamily, std::vector<const Face*>> all_faces = {
        {FontFamily::Proportional, family_faces(FontFamily::Proportional)},
        {FontFamily::Monospace, family_faces(FontFamily::Monospace)}};

    auto winner = [](const std::vector<const Face*>& list, char32_t c, bool prefer_colour) {
        if (prefer_colour) {
            for (const Face* f : list) {
                if (!f->outline && f->has(c)) {
                    return f;
                }
            }
        }
        for (const Face* f : list) {
            if (f->has(c)) {
                return f;
            }
        }
        return static_cast<const Face*>(nullptr);
    };

    // A character becomes a picture in every family when it is above U+FFFF or when some
    // family would take it from a face that the builder cannot draw.
    std::map<char32_t, char32_t> stand_ins;  // character -> stand-in
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        for (char32_t c : astral) {
            if (char32_t s = reg.assign_stand_in(c)) {
                stand_ins.emplace(c, s);
            }
        }
        for (char32_t c : bmp) {
            for (const auto& [family, list] : all_faces) {
                const Face* w = winner(list, c, false);
                if (w != nullptr && !w->outline) {
                    if (char32_t s = reg.assign_stand_in(c)) {
                        stand_ins.emplace(c, s);
                    }
                    break;
                }
            }
        }
    }

    std::map<FontFamily, FamilyPlan> plans;
    for (const auto& [family, list] : all_faces) {
        FamilyPlan& plan = plans[family];
        for (const Face* f : list) {
            if (f->outline) {
                plan.faces.push_back(f);
            }
        }
        plan.text.resize(plan.faces.size());
        for (char32_t c : bmp) {
            if (stand_ins.contains(c)) {
                continue;
            }
            const Face* w = winner(list, c, false);
            for (std::size_t i = 0; w != nullptr && i < plan.faces.size(); ++i) {
                if (plan.faces[i] == w) {
                    plan.text[i].push_back(c);
                }
            }
        }
        for (const auto& [c, s] : stand_ins) {
            if (const Face* w = winner(list, c, c > 0xFFFF)) {
                plan.pictures.emplace_back(s, w);
                plan.picture_source[s] = c;
            }
        }
    }

    atlas.Clear();
    st.ranges.clear();
    st.fonts.clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;

    // The bold faces of the outline faces that strong text uses, opened like the regular ones
    // when first needed; none when the family has no bold file.
    std::map<const Face*, std::optional<Face>> bold_of;
    struct CloseBoldFaces {
        std::map<const Face*, std::optional<Face>>& faces;
        ~CloseBoldFaces() {
            for (auto& [regular, bold] : faces) {
                if (bold) {
                    FT_Done_Face(bold->ft);
                }
            }
        }
    } close_bold_faces{bold_of};
    auto bold_face_for = [&](const Face* face) -> const Face* {
        if (auto known = bold_of.find(face); known != bold_of.end()) {
            return known->second ? &*known->second : nullptr;
        }
        std::optional<Face>& slot = bold_of[face];
        const std::pair<std::string, std::size_t> key{
            face->ft->family_name != nullptr ? face->ft->family_name : "",
            face->data->bytes().size()};
        auto it = st.bold_faces.find(key);
        if (it == st.bold_faces.end()) {
            it = st.bold_faces.emplace(key, installed_bold_face(*face->data)).first;
        }
        if (!it->second) {
            return nullptr;
        }
        FT_Face ft = nullptr;
        const auto bytes = it->second->bytes();
        if (FT_New_Memory_Face(atlas_library(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                               &ft) != 0) {
            return nullptr;
        }
        if (FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0) {
            FT_Done_Face(ft);
            return nullptr;
        }
        Face bold;
        bold.data = &*it->second;
        bold.ft = ft;
        bold.outline = true;
        bold.ascender = ft->ascender;
        bold.descender = ft->descender;
        bold.units_per_em = ft->units_per_EM > 0 ? ft->units_per_EM : 1;
        slot = bold;
        return &*slot;
    };

    std::map<std::tuple<const Face*, char32_t, long>, Picture> picture_cache;
    std::vector<PlacedPicture> placed;
    for (const FontSpec& spec : font_specs()) {
        const FamilyPlan& plan = plans[spec.family];
        const float size_px = spec.size * scale;
        // The builder sizes each face by its line height; merged faces get the primary's em
        // size so that their letters match.
        const Face* primary = nullptr;
        for (std::size_t i = 0; i < plan.faces.size() && primary == nullptr; ++i) {
            if (!plan.text[i].empty()) {
                primary = plan.faces[i];
            }
        }
        const double em_px = primary ? size_px / primary->line_per_em() : size_px / 1.2;
        ImFont* font = nullptr;
        auto add_face = [&](const Face& face, const std::vector<char32_t>& chars, bool embolden) {
            if (chars.empty()) {
                return;
            }
            st.ranges.push_back(to_ranges(chars));
            ImFontConfig cfg;
            cfg.FontData = const_cast<std::uint8_t*>(face.data->bytes().data());
            cfg.FontDataSize = static_cast<int>(face.data->bytes().size());
            cfg.FontDataOwnedByAtlas = false;
            cfg.FontNo = face.data->index;
            cfg.SizePixels = static_cast<float>(em_px * face.line_per_em());
            cfg.GlyphRanges = st.ranges.back().data();
            cfg.MergeMode = font != nullptr;
            cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting |
                                   (embolden ? ImGuiFreeTypeBuilderFlags_Bold : 0);
            std::snprintf(cfg.Name, sizeof(cfg.Name), "%s %s %.0fpx%s", face.ft->family_name,
                          face.ft->style_name, size_px, embolden ? " emboldened" : "");
            font = atlas.AddFont(&cfg);
        };
        for (std::size_t i = 0; i < plan.faces.size(); ++i) {
            const Face* face = plan.faces[i];
            const Face* bold = spec.bold && !plan.text[i].empty() ? bold_face_for(face) : nullptr;
            if (bold == nullptr) {
                add_face(*face, plan.text[i], spec.bold);
                continue;
            }
            // The rasteriser's emboldening widens the letters: the installed bold face draws what
            // it has, the regular face emboldened only the rest.
            std::vector<char32_t> in_bold;
            std::vector<char32_t> rest;
            for (const char32_t c : plan.text[i]) {
                (bold->has(c) ? in_bold : rest).push_back(c);
            }
            add_face(*bold, in_bold, false);
            add_face(*face, rest, true);
        }
        if (font == nullptr) {
            ImFontConfig cfg;
            cfg.SizePixels = size_px;
            font = atlas.AddFontDefault(&cfg);
        }
        for (const auto& [stand_in, face] : plan.pictures) {
            const char32_t c = plan.picture_source.at(stand_in);
            const auto key = std::make_tuple(face, c, std::lround(em_px * 4));
            auto it = picture_cache.find(key);
            if (it == picture_cache.end()) {
                auto pic = draw_picture(*face, c, static_cast<float>(em_px));
                if (!pic) {
                    continue;
                }
                it = picture_cache.emplace(key, std::move(*pic)).first;
            }
            const Picture& pic = it->second;
            const int rect = atlas.AddCustomRectFontGlyph(
                font, static_cast<ImWchar>(stand_in), pic.width, pic.height,
                std::max(pic.advance, static_cast<float>(pic.width)), ImVec2(pic.left, 0));
            placed.push_back({rect, font, static_cast<ImWchar>(stand_in), &pic});
        }
        st.fonts.push_back({spec, font});
    }

    if (!atlas.Build()) {
        std::fputs("WARNING: the font atlas could not be built; using the built-in bitmap font\n",
                   stderr);
        atlas.Clear();
        st.fonts.clear();
        placed.clear();
        for (const FontSpec& spec : font_specs()) {
            ImFontConfig cfg;
            cfg.SizePixels = spec.size * scale;
            st.fonts.push_back({spec, atlas.AddFontDefault(&cfg)});
        }
        atlas.Build();
    }

    unsigned char* pixels = nullptr;
    int tex_w = 0;
    int tex_h = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &tex_w, &tex_h);
    atlas.TexPixelsUseColors = true;
    for (const PlacedPicture& p : placed) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(p.rect);
        if (!r->IsPacked()) {
            continue;
        }
        for (int y = 0; y < p.picture->height; ++y) {
            std::copy_n(&p.picture->rgba[std::size_t(y) * p.picture->width * 4],
                        p.picture->width * 4, pixels + (std::size_t(r->Y + y) * tex_w + r->X) * 4);
        }
        // Sit on the font's baseline; colour pictures ignore the text colour's tint.
        auto* glyph = const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(p.stand_in));
        if (glyph != nullptr) {
            glyph->Y0 = std::round(p.font->Ascent - p.picture->top);
            glyph->Y1 = glyph->Y0 + static_cast<float>(p.picture->height);
            glyph->Colored = p.picture->colour ? 1 : 0;
        }
    }
    st.scale = scale;
}

}  // namespace

void add_glyph_text(std::string_view utf8) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (std::size_t i = 0; i < utf8.size();) {
        reg.add(next_codepoint(utf8, i));
    }
}

std::string display_text(std::string_view utf8) {
    auto& reg = registry();
    std::string out;
    out.reserve(utf8.size());
    std::lock_guard lock(reg.mutex);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const char32_t c = next_codepoint(utf8, i);
        reg.add(c);
        char32_t shown = c;
        if (c > 0xFFFF) {
            shown = reg.assign_stand_in(c);
            if (shown == 0) {
                shown = kReplacement;
            }
        } else if (c >= kPuaFirst && c <= kPuaLast) {
            // The pictures live here: a text's own private-use character must not show one.
            shown = kReplacement;
        } else if (auto it = reg.stand_in.find(c); it != reg.stand_in.end()) {
            shown = it->second;
        }
        if (shown == c && c != kReplacement) {
            out.append(utf8.substr(start, i - start));
        } else {
            append_utf8(out, shown);
        }
    }
    return out;
}

bool refresh_font_atlas(GuiBackend& backend, float scale) {
    AtlasState& st = atlas_state();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::optional<FontDefinitions> fresh;
    if (auto pending = backend.take_pending_fonts()) {
        if (!st.definitions || *pending != *st.definitions) {
            fresh = std::move(pending);
        }
    }
    if (!fresh && !st.definitions) {
        fresh = default_font_definitions();
    }
    std::uint64_t generation = 0;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        generation = reg.generation;
    }
    const bool same_atlas =
        st.atlas == atlas && atlas->IsBuilt() && atlas->Fonts.Size == st.font_count;
    if (!fresh && same_atlas && generation == st.generation && scale == st.scale) {
        return false;
    }
    // Keep the bytes of the old set alive until the atlas no longer points into them.
    std::optional<FontDefinitions> previous;
    if (fresh) {
        previous = std::exchange(st.definitions, std::move(fresh));
    }
    build_atlas(*atlas, *st.definitions, scale, st);
    st.atlas = atlas;
    st.font_count = atlas->Fonts.Size;
    ImGui::GetIO().FontDefault = style_font(TextStyle::Body);
    return true;
}

bool font_atlas_outdated() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.generation != atlas_state().generation;
}

ImFont* style_font(TextStyle style) {
    const AtlasState& st = atlas_state();
    const FontSpec wanted{
        text_style_size(style),
        style == TextStyle::Monospace ? FontFamily::Monospace : FontFamily::Proportional,
        style == TextStyle::Strong};
    for (const auto& f : st.fonts) {
        if (f.spec == wanted) {
            return f.font;
        }
    }
    return st.fonts.empty() ? nullptr : st.fonts.front().font;
}

ImFont* sized_font(float size_points, FontFamily family) {
    const AtlasState& st = atlas_state();
    ImFont* best = nullptr;
    float best_distance = 0;
    for (const auto& f : st.fonts) {
        if (f.spec.family != family || f.spec.bold) {
            continue;
        }
        const float distance = std::fabs(f.spec.size - size_points);
        if (best == nullptr || distance < best_distance) {
            best = f.font, best_distance = distance;
        }
    }
    return best != nullptr ? best : style_font(TextStyle::Body);
}

}  // namespace zelvora::gui
