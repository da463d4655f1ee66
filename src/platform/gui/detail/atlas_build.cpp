#include "platform/gui/detail/atlas_build.hpp"

#include <imgui_freetype.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/gui/detail/glyph_registry.hpp"
#include "platform/gui/detail/picture_glyphs.hpp"

namespace zelvora::gui::detail {

namespace {

// The registered characters as one build sees them.
struct RegisteredChars {
    std::vector<char32_t> bmp;
    std::vector<char32_t> astral;
};

// All 65536 BMP code points are walked under the lock, so bmp comes out in ascending order and
// agrees with the astral list and the generation read in the same locked section.
RegisteredChars take_registered_chars(AtlasState& st) {
    RegisteredChars chars;
    auto& reg = glyph_registry();
    std::lock_guard lock(reg.mutex);
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
        if (reg.bmp[c]) {
            chars.bmp.push_back(c);
        }
    }
    chars.astral = reg.astral;
    // The generation is stored with the snapshot, so st.generation names exactly the registry
    // contents this build received.
    st.generation = reg.generation;
    return chars;
}

using FamilyFaces = std::map<FontFamily, std::vector<const Face*>>;

// Each list keeps the order of the definition's keys, skips keys whose face is not found and keeps
// only the first occurrence of a face listed twice. A family missing from the definitions gets an
// empty list. Only these two families are ever planned.
FamilyFaces faces_by_family(const FontDefinitions& defs, const Faces& faces) {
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
    return {{FontFamily::Proportional, family_faces(FontFamily::Proportional)},
            {FontFamily::Monospace, family_faces(FontFamily::Monospace)}};
}

// The face of the family that draws `c`: the first that has it, or with `prefer_colour` the
// first picture face that has it.
const Face* winner(const std::vector<const Face*>& list, char32_t c, bool prefer_colour) {
    // With prefer_colour, a picture face anywhere in the list beats an earlier outline face; when
    // no picture face has c, the plain first-match search below decides.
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
    return nullptr;
}

// A character becomes a picture in every family when it is above U+FFFF or when some
// family would take it from a face that the builder cannot draw. Character -> stand-in.
std::map<char32_t, char32_t> assign_stand_ins(const RegisteredChars& chars,
                                              const FamilyFaces& all_faces) {
    std::map<char32_t, char32_t> stand_ins;
    auto& reg = glyph_registry();
    std::lock_guard lock(reg.mutex);
    for (char32_t c : chars.astral) {
        if (char32_t s = reg.assign_stand_in(c)) {
            stand_ins.emplace(c, s);
        }
    }
    for (char32_t c : chars.bmp) {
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
    return stand_ins;
}

// Which face draws each registered character in one family.
struct FamilyPlan {
    std::vector<const Face*> faces;                          // outline faces in family order
    std::vector<std::vector<char32_t>> text;                 // per outline face: its characters
    std::vector<std::pair<char32_t, const Face*>> pictures;  // (stand-in, face)
    std::map<char32_t, char32_t> picture_source;             // stand-in -> character
};

std::map<FontFamily, FamilyPlan> plan_families(const FamilyFaces& all_faces,
                                               const std::vector<char32_t>& bmp,
                                               const std::map<char32_t, char32_t>& stand_ins) {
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
            // A null winner or a picture face matches no entry of plan.faces, so the character
            // then goes to no outline face.
            for (std::size_t i = 0; w != nullptr && i < plan.faces.size(); ++i) {
                if (plan.faces[i] == w) {
                    plan.text[i].push_back(c);
                }
            }
        }
        for (const auto& [c, s] : stand_ins) {
            // Astral characters prefer a picture face; BMP ones take the family's first face that
            // has them, which may be an outline face. The pair goes to add_picture_glyphs either
            // way.
            if (const Face* w = winner(list, c, c > 0xFFFF)) {
                plan.pictures.emplace_back(s, w);
                plan.picture_source[s] = c;
            }
        }
    }
    return plans;
}

// The builder sizes each face by its line height; merged faces get the primary's em size so
// that their letters match.
double em_size_px(const FamilyPlan& plan, float size_px) {
    // The primary is the first outline face that draws at least one character. For example,
    // size_px 16 with a line_per_em of 1.25 gives an em of 12.8 px; with no such face, a ratio of
    // 1.2 is assumed and 16 gives about 13.33.
    const Face* primary = nullptr;
    for (std::size_t i = 0; i < plan.faces.size() && primary == nullptr; ++i) {
        if (!plan.text[i].empty()) {
            primary = plan.faces[i];
        }
    }
    return primary ? size_px / primary->line_per_em() : size_px / 1.2;
}

// The font of one spec from the plan's outline faces, merged into one; the toolkit's default
// font when none has a character.
ImFont* add_outline_faces(ImFontAtlas& atlas, const FontSpec& spec, const FamilyPlan& plan,
                          float size_px, double em_px, BoldFaces& bold_faces,
                          std::deque<std::vector<ImWchar>>& ranges) {
    ImFont* font = nullptr;
    auto add_face = [&](const Face& face, const std::vector<char32_t>& chars, bool embolden) {
        if (chars.empty()) {
            return;
        }
        // The ranges go into the caller's deque, whose elements keep their addresses when more are
        // pushed; GlyphRanges points at them until the atlas is built.
        ranges.push_back(to_ranges(chars));
        ImFontConfig cfg;
        // The atlas reads the face's bytes in place and does not free them, so the definitions
        // must stay alive as long as the atlas does.
        cfg.FontData = const_cast<std::uint8_t*>(face.data->bytes().data());
        cfg.FontDataSize = static_cast<int>(face.data->bytes().size());
        cfg.FontDataOwnedByAtlas = false;
        cfg.FontNo = face.data->index;
        // Each face gets the shared em times its own line ratio, so the letters of merged faces
        // come out the same size.
        cfg.SizePixels = static_cast<float>(em_px * face.line_per_em());
        cfg.GlyphRanges = ranges.back().data();
        // The first face added creates the font and every later one merges into it, so each spec
        // yields one ImFont.
        cfg.MergeMode = font != nullptr;
        cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting |
                               (embolden ? ImGuiFreeTypeBuilderFlags_Bold : 0);
        std::snprintf(cfg.Name, sizeof(cfg.Name), "%s %s %.0fpx%s", face.ft->family_name,
                      face.ft->style_name, size_px, embolden ? " emboldened" : "");
        font = atlas.AddFont(&cfg);
    };
    for (std::size_t i = 0; i < plan.faces.size(); ++i) {
        const Face* face = plan.faces[i];
        // A bold face is looked up only for a bold spec whose face has characters. Without one, a
        // bold spec emboldens the regular face for all of them.
        const Face* bold = spec.bold && !plan.text[i].empty() ? bold_faces.bold_of(face) : nullptr;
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
    // When no face in the plan had characters, the default font at the spec's size still gives the
    // spec a font.
    if (font == nullptr) {
        ImFontConfig cfg;
        cfg.SizePixels = size_px;
        font = atlas.AddFontDefault(&cfg);
    }
    return font;
}

void fall_back_to_bitmap_font(ImFontAtlas& atlas, float scale, AtlasState& st) {
    std::fputs("WARNING: the font atlas could not be built; using the built-in bitmap font\n",
               stderr);
    // Clearing drops every font of the failed build. The defaults are added in font_specs order,
    // so st.fonts lines up with the specs as it would after a normal build.
    atlas.Clear();
    st.fonts.clear();
    for (const FontSpec& spec : font_specs()) {
        ImFontConfig cfg;
        cfg.SizePixels = spec.size * scale;
        st.fonts.push_back({spec, atlas.AddFontDefault(&cfg)});
    }
    atlas.Build();
}

}  // namespace

// Duplicates are skipped and the first order is kept, so an icon size equal to a text style's size
// in the same family and weight adds no second font.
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

AtlasState& atlas_state() {
    static AtlasState s;
    return s;
}

void build_atlas(ImFontAtlas& atlas, const FontDefinitions& defs, float scale, AtlasState& st) {
    const RegisteredChars chars = take_registered_chars(st);
    const Faces faces(defs);
    const FamilyFaces all_faces = faces_by_family(defs, faces);
    const std::map<char32_t, char32_t> stand_ins = assign_stand_ins(chars, all_faces);
    std::map<FontFamily, FamilyPlan> plans = plan_families(all_faces, chars.bmp, stand_ins);

    atlas.Clear();
    // The old ranges are dropped only after atlas.Clear, because the old fonts still pointed into
    // them.
    st.ranges.clear();
    st.fonts.clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;

    BoldFaces bold_faces(st.bold_faces);
    PictureCache pictures;
    std::vector<PlacedPicture> placed;
    for (const FontSpec& spec : font_specs()) {
        const FamilyPlan& plan = plans[spec.family];
        const float size_px = spec.size * scale;
        const double em_px = em_size_px(plan, size_px);
        ImFont* font = add_outline_faces(atlas, spec, plan, size_px, em_px, bold_faces, st.ranges);
        add_picture_glyphs(atlas, font, plan.pictures, plan.picture_source, em_px, pictures,
                           placed);
        st.fonts.push_back({spec, font});
    }

    // On failure, the placed pictures belong to fonts that the fallback removes, so the list is
    // emptied and paint_pictures then has nothing to paint. The scale is recorded in either case.
    if (!atlas.Build()) {
        placed.clear();
        fall_back_to_bitmap_font(atlas, scale, st);
    }
    paint_pictures(atlas, placed);
    st.scale = scale;
}

}  // namespace zelvora::gui::detail
