/*
 * Reads, checks and finds the font files behind the GUI's font sets. Bytes come in through
 * read_whole_file with a size cap, and each candidate must pass font_data_problem, which opens it
 * with one FreeType library made for the whole process on first use, before it becomes a FontData.
 * Outside _WIN32 a Fontconfig object resolves family patterns to files, with fixed Debian paths as
 * fallback; under _WIN32 it matches nothing and fixed Windows paths stand in.
 * default_font_definitions builds the toolkit's set from those look-ups, and the other functions
 * answer single questions about a font's bytes, its bold sibling or a style's size.
 */
#include "platform/gui/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#ifndef _WIN32
#include <fontconfig/fontconfig.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/file.hpp"

extern "C" {
// Start and one-past-end of the Noto Sans bytes linked into the program; builtin_noto_sans takes
// their difference as the length.
extern const std::uint8_t zelvora_asset_noto_sans[];
extern const std::uint8_t zelvora_asset_noto_sans_end[];
}

namespace zelvora::gui {

FontData FontData::owned(std::vector<std::uint8_t> bytes) {
    FontData d;
    // The shared vector keeps the bytes alive for every copy of this FontData and bytes_ views
    // into it, so copying a set never duplicates a file.
    d.owner_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    d.bytes_ = *d.owner_;
    return d;
}

// No owner is kept: the span must stay valid for as long as the FontData is used, which holds for
// data linked into the program.
FontData FontData::from_static(std::span<const std::uint8_t> bytes) {
    FontData d;
    d.bytes_ = bytes;
    return d;
}

// Index and size are compared first; then equal pointers count as equal without reading the bytes,
// and otherwise every byte is compared, so the same file loaded twice into two owned buffers still
// compares equal.
bool operator==(const FontData& a, const FontData& b) {
    if (a.index != b.index || a.bytes_.size() != b.bytes_.size()) {
        return false;
    }
    return a.bytes_.data() == b.bytes_.data() ||
           std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

namespace {

// Well above the largest font collections of a desktop (tens of MiB).
constexpr size_t FONT_FILE_LIMIT = 256u << 20;

// Any failure from read_system_file, which is given the size cap, yields none; otherwise the text
// is copied into a byte vector.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    auto text = platform::read_system_file(path, FONT_FILE_LIMIT);
    if (!text) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Made once per process and never freed; if FT_Init_FreeType fails the library stays null, and
// every caller treats that as FreeType being unavailable.
FT_Library checker_library() {
    static std::once_flag once;
    static FT_Library library = nullptr;
    std::call_once(once, [] { FT_Init_FreeType(&library); });
    return library;
}

#ifndef _WIN32
// A configuration of our own for a batch of look-ups: fontconfig's implicit global one is never
// freed.
class Fontconfig {
  public:
    // A failed load leaves config_ null, and every look-up then answers none.
    Fontconfig() : config_(FcInitLoadConfigAndFonts()) {}
    ~Fontconfig() {
        if (config_ != nullptr) {
            FcConfigDestroy(config_);
        }
    }
    Fontconfig(const Fontconfig&) = delete;
    Fontconfig& operator=(const Fontconfig&) = delete;

    // File of the best match for a pattern; when `family` is given the match must be of that
    // family (fontconfig always answers with something).
    std::optional<std::string> match(const char* pattern_text, const char* family) const {
        if (config_ == nullptr) {
            return std::nullopt;
        }
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
        if (pattern == nullptr) {
            return std::nullopt;
        }
        return best_file(pattern, family);
    }

    // The same for a family and a weight, given as separate values (a family name may hold
    // characters that the pattern syntax treats as separators).
    std::optional<std::string> match_weight(const char* family, int weight) const {
        if (config_ == nullptr) {
            return std::nullopt;
        }
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
        FcPatternAddInteger(pattern, FC_WEIGHT, weight);
        // Roman slant keeps an italic face from being taken as the bold one.
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        return best_file(pattern, family);
    }

  private:
    // Takes the pattern.
    std::optional<std::string> best_file(FcPattern* pattern, const char* family) const {
        // The substitutions fill in the defaults that FcFontMatch needs; the pattern is destroyed
        // right after the match, whether or not one was found.
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* found = FcFontMatch(config_, pattern, &result);
        FcPatternDestroy(pattern);
        if (found == nullptr) {
            return std::nullopt;
        }
        std::optional<std::string> file;
        FcChar8* text = nullptr;
        if (FcPatternGetString(found, FC_FILE, 0, &text) == FcResultMatch) {
            file = reinterpret_cast<const char*>(text);
        }
        // A matched face may carry several family names; the file is kept when any one of them
        // equals `family` exactly, and dropped otherwise.
        if (family != nullptr && file) {
            bool same_family = false;
            for (int i = 0; FcPatternGetString(found, FC_FAMILY, i, &text) == FcResultMatch; ++i) {
                same_family =
                    same_family || std::strcmp(reinterpret_cast<const char*>(text), family) == 0;
            }
            if (!same_family) {
                file.reset();
            }
        }
        FcPatternDestroy(found);
        return file;
    }

    FcConfig* config_;
};
#else
// Windows: no fontconfig; the fixed paths below are used.
class Fontconfig {
  public:
    std::optional<std::string> match(const char*, const char*) const { return std::nullopt; }
    std::optional<std::string> match_weight(const char*, int) const { return std::nullopt; }
};
// Lets installed_bold_face name the bold weight on Windows too; match_weight there ignores it and
// answers none.
constexpr int FC_WEIGHT_BOLD = 200;
#endif

// key names the font in FontDefinitions::font_data, pattern and family drive the fontconfig match,
// and debian_path is tried after the match, or alone when there is none.
struct DefaultFont {
    const char* key;
    const char* pattern;
    const char* family;
    const char* debian_path;
};

constexpr DefaultFont DEJAVU_SANS{"DejaVuSans", "DejaVu Sans:style=Book", "DejaVu Sans",
                                  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
constexpr DefaultFont DEJAVU_SANS_MONO{"DejaVuSansMono", "DejaVu Sans Mono:style=Book",
                                       "DejaVu Sans Mono",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
constexpr DefaultFont SYMBOLS2{"NotoSansSymbols2", "Noto Sans Symbols2:style=Regular",
                               "Noto Sans Symbols2",
                               "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf"};
constexpr DefaultFont COLOR_EMOJI{"NotoColorEmoji", "Noto Color Emoji", "Noto Color Emoji",
                                  "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};

// Tries the fontconfig match first and the fixed path next; a file that cannot be read or fails
// font_data_problem moves on to the next candidate, so a broken match does not hide a good
// fallback. With neither usable the font is left out.
std::optional<FontData> load_default_font(const Fontconfig& fc, const DefaultFont& font) {
    std::vector<std::string> candidates;
    if (auto found = fc.match(font.pattern, font.family)) {
        candidates.push_back(*found);
    }
    candidates.emplace_back(font.debian_path);
    for (const auto& path : candidates) {
        auto bytes = read_whole_file(path);
        if (bytes && !font_data_problem(*bytes)) {
            return FontData::owned(std::move(*bytes));
        }
    }
    return std::nullopt;
}

}  // namespace

// Opens face `index` only to check it and closes it again; the order of the checks decides which
// problem is reported when several apply, and a failed open reports FreeType's error code.
std::optional<std::string> font_data_problem(std::span<const std::uint8_t> bytes, int index) {
    FT_Library library = checker_library();
    if (library == nullptr) {
        return "FreeType is not available";
    }
    if (bytes.empty()) {
        return "the file is empty";
    }
    FT_Face face = nullptr;
    const FT_Error error =
        FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face);
    if (error != 0 || face == nullptr) {
        return fmt::format("FreeType cannot open it (error {})", error);
    }
    std::optional<std::string> problem;
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        problem = "it has no Unicode character map";
    } else if (!FT_IS_SCALABLE(face) && !FT_HAS_FIXED_SIZES(face)) {
        problem = "it has neither outlines nor bitmaps";
    } else if (face->num_glyphs <= 0) {
        problem = "it has no glyphs";
    }
    FT_Done_Face(face);
    return problem;
}

// Bytes that cannot be opened, or a face without a Unicode map, lack every required character;
// otherwise each character whose glyph index is 0 is missing, and a character repeated in
// `required` is reported as often as it appears.
std::u32string missing_characters(std::span<const std::uint8_t> bytes, std::u32string_view required,
                                  int index) {
    FT_Library library = checker_library();
    FT_Face face = nullptr;
    if (library == nullptr || bytes.empty() ||
        FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), index,
                           &face) != 0) {
        return std::u32string(required);
    }
    std::u32string missing;
    const bool unicode = FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
    for (const char32_t c : required) {
        if (!unicode || FT_Get_Char_Index(face, c) == 0) {
            missing.push_back(c);
        }
    }
    FT_Done_Face(face);
    return missing;
}

// Unreadable, unusable or lacking even one required character all give the same single warning and
// none; the checks look at face 0 only.
std::optional<FontData> read_font_file(std::string_view key, const std::string& path,
                                       std::u32string_view required) {
    auto bytes = read_whole_file(path);
    if (!bytes || font_data_problem(*bytes) || !missing_characters(*bytes, required).empty()) {
        const std::string line =
            fmt::format("WARNING: Could not load font '{}' from {}\n", key, path);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        return std::nullopt;
    }
    return FontData::owned(std::move(*bytes));
}

// Asks fontconfig for the bold weight of the regular face's own family name, then accepts the file
// only after opening its face 0 and finding both the bold style flag and the same family name.
std::optional<FontData> installed_bold_face(const FontData& regular) {
    FT_Library library = checker_library();
    if (library == nullptr || regular.bytes().empty()) {
        return std::nullopt;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, regular.bytes().data(),
                           static_cast<FT_Long>(regular.bytes().size()), regular.index,
                           &face) != 0) {
        return std::nullopt;
    }
    // A face without a family name cannot be looked up, and one that is bold already has no
    // heavier face to find here.
    const std::string family = face->family_name != nullptr ? face->family_name : "";
    const bool already_bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    FT_Done_Face(face);
    if (family.empty() || already_bold) {
        return std::nullopt;
    }
    // One configuration for every look-up of the process: loading one costs more than the
    // look-ups together, and each atlas build asks for several families.
    static std::mutex fontconfig_mutex;
    static const Fontconfig fontconfig;
    std::optional<std::string> path;
    {
        // The one shared configuration is used by one caller at a time, whatever thread the atlas
        // build runs on.
        std::lock_guard lock(fontconfig_mutex);
        path = fontconfig.match_weight(family.c_str(), FC_WEIGHT_BOLD);
    }
    if (!path) {
        return std::nullopt;
    }
    auto bytes = read_whole_file(*path);
    if (!bytes || font_data_problem(*bytes)) {
        return std::nullopt;
    }
    // Only a face that calls itself bold: fontconfig falls back to the regular face, or to a
    // variable font whose default instance is not bold, when no bold file exists.
    FontData bold = FontData::owned(std::move(*bytes));
    bool is_bold = false;
    if (FT_New_Memory_Face(library, bold.bytes().data(), static_cast<FT_Long>(bold.bytes().size()),
                           0, &face) == 0) {
        is_bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 && face->family_name != nullptr &&
                  family == face->family_name;
        FT_Done_Face(face);
    }
    if (!is_bold) {
        return std::nullopt;
    }
    return bold;
}

FontData builtin_noto_sans() {
    return FontData::from_static(
        {zelvora_asset_noto_sans,
         static_cast<std::size_t>(zelvora_asset_noto_sans_end - zelvora_asset_noto_sans)});
}

// One Fontconfig serves all four look-ups. add reports a key already present as available without
// reading it again, so a fallback shared by both families is loaded once; the symbol and emoji
// fonts follow each family's main face, in that order. A family whose faces are all missing stays
// as an empty list, since family() creates the entry.
FontDefinitions default_font_definitions() {
    FontDefinitions defs;
    const Fontconfig fc;
    auto add = [&defs, &fc](const DefaultFont& font) -> bool {
        if (defs.font_data.contains(font.key)) {
            return true;
        }
        if (auto data = load_default_font(fc, font)) {
            defs.font_data.emplace(font.key, std::move(*data));
            return true;
        }
        return false;
    };
    auto& proportional = defs.family(FontFamily::Proportional);
    auto& monospace = defs.family(FontFamily::Monospace);
    if (add(DEJAVU_SANS)) {
        proportional.emplace_back(DEJAVU_SANS.key);
    }
    if (add(DEJAVU_SANS_MONO)) {
        monospace.emplace_back(DEJAVU_SANS_MONO.key);
    }
    for (const DefaultFont* fallback : {&SYMBOLS2, &COLOR_EMOJI}) {
        if (add(*fallback)) {
            proportional.emplace_back(fallback->key);
            monospace.emplace_back(fallback->key);
        }
    }
    return defs;
}

// Each role falls back to a fixed path when fontconfig has no match; no family is required
// (nullptr), so whatever face fontconfig substitutes is taken. Neither path is checked to exist.
SystemFontPaths system_font_paths() {
#ifdef _WIN32
    return {"C:\\Windows\\Fonts\\segoeui.ttf", "C:\\Windows\\Fonts\\sylfaen.ttf"};
#else
    const Fontconfig fc;
    SystemFontPaths paths;
    paths.segoe_ui = fc.match("sans-serif:style=Regular", nullptr)
                         .value_or("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    // The :lang=ka pattern asks for any face that covers the Georgian script.
    paths.sylfaen = fc.match(":lang=ka", nullptr)
                        .value_or("/usr/share/fonts/truetype/noto/NotoSansGeorgian-Regular.ttf");
    return paths;
#endif
}

// Heading is 20 and Small 12; every other style, Strong and Monospace included, gets the body size
// of 14, as does any value outside the enum.
float text_style_size(TextStyle style) {
    switch (style) {
        case TextStyle::Heading:
            return 20.0f;
        case TextStyle::Small:
            return 12.0f;
        case TextStyle::Body:
        case TextStyle::Strong:
        case TextStyle::Monospace:
            break;
    }
    return 14.0f;
}

}  // namespace zelvora::gui
