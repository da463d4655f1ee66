#pragma once
// Font set of the window: font data registered by key, ordered families, the system font roles
// and the glyphs the program shows. The GUI context installs a set (install_fonts).
//
// Supports:
//  - font bytes owned (shared by copies) or the program's own static data used in place, a face
//    index within a collection, sets compared by their bytes;
//  - the toolkit's default faces and the two system font roles found through fontconfig, with
//    the Debian paths where it finds none (the fixed Windows paths under _WIN32);
//  - checking bytes with FreeType before use: a Unicode map, outlines or bitmaps, the required
//    characters; a family's installed bold face.
// Does not:
//  - notice fonts installed or removed while the program runs;
//  - check what a set installed on the GUI context holds: the atlas build takes what it can use.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/display_text.hpp"

namespace zelvora::gui {

// The bytes of one font file: owned (shared between copies of the definitions) or the program's
// own static data, used in place.
class FontData {
  public:
    static FontData owned(std::vector<std::uint8_t> bytes);
    static FontData from_static(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    bool is_static() const { return owner_ == nullptr; }

    // Face within a collection file.
    int index = 0;

    friend bool operator==(const FontData& a, const FontData& b);

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    std::span<const std::uint8_t> bytes_;
};

enum class FontFamily { Proportional, Monospace };

// Each character is drawn with the first font of its family that has a glyph for it.
struct FontDefinitions {
    std::map<std::string, FontData> font_data;
    std::map<FontFamily, std::vector<std::string>> families;

    std::vector<std::string>& family(FontFamily f) { return families[f]; }
    friend bool operator==(const FontDefinitions& a, const FontDefinitions& b) = default;
};

// The toolkit's own set: a sans face (DejaVu Sans) followed by the system's symbol and colour
// emoji fonts, and DejaVu Sans Mono with the same fallbacks. Fonts that are not installed are
// left out.
FontDefinitions default_font_definitions();

// Files behind the two system font roles of the program: a sans-serif text face and a face
// with Georgian letters.
struct SystemFontPaths {
    std::string segoe_ui;
    std::string sylfaen;
};
SystemFontPaths system_font_paths();

// Reads a font file whole and checks that it holds a usable font with a glyph for each of the
// `required` characters. On failure writes "WARNING: Could not load font '<key>' from <path>" to
// the standard error stream.
std::optional<FontData> read_font_file(std::string_view key, const std::string& path,
                                       std::u32string_view required = {});

// The characters of `required` that the font lacks (all of them when it cannot be opened).
std::u32string missing_characters(std::span<const std::uint8_t> bytes, std::u32string_view required,
                                  int index = 0);

// Why the bytes are not a font that the atlas can use; nothing when they are.
std::optional<std::string> font_data_problem(std::span<const std::uint8_t> bytes, int index = 0);

// The bold face of the family that the font belongs to, when one is installed (none for a face
// that is bold already, or without fontconfig).
std::optional<FontData> installed_bold_face(const FontData& regular);

// Noto Sans Regular from the program's data (no copy).
FontData builtin_noto_sans();

enum class TextStyle { Body, Heading, Small, Strong, Monospace };

// Size in points of each style; the line height of its font.
float text_style_size(TextStyle style);

}  // namespace zelvora::gui
