#pragma once
// The FreeType faces of the installed font definitions, opened to plan the atlas (which face
// has which character) and to draw the picture glyphs; and the installed bold faces of the
// outline faces that strong text uses.
//
// Supports:
//  - scalable outline faces (handed to the toolkit's builder) and colour or bitmap-only faces
//    (drawn by our rasteriser).
// Does not:
//  - keep faces open past one atlas build, or look for bold faces other than through
//    fontconfig (installed_bold_face).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/gui/fonts.hpp"

namespace zelvora::gui::detail {

FT_Library atlas_library();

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

// Every face of the definitions that FreeType opens with a Unicode charmap, by key.
class Faces {
  public:
    explicit Faces(const FontDefinitions& defs);
    ~Faces();
    Faces(const Faces&) = delete;
    Faces& operator=(const Faces&) = delete;

    const Face* find(const std::string& key) const;

  private:
    std::map<std::string, Face> faces_;
};

// The installed bold face of each regular face, by its family name and file size (none: drawn
// emboldened), looked up once; the atlas reads their bytes in place.
using InstalledBoldFaces = std::map<std::pair<std::string, std::size_t>, std::optional<FontData>>;

// The bold faces of one atlas build, opened like the regular ones when first needed.
class BoldFaces {
  public:
    explicit BoldFaces(InstalledBoldFaces& installed) : installed_(installed) {}
    ~BoldFaces();
    BoldFaces(const BoldFaces&) = delete;
    BoldFaces& operator=(const BoldFaces&) = delete;

    // Null when the family has no bold file or it does not open.
    const Face* bold_of(const Face* face);

  private:
    InstalledBoldFaces& installed_;
    std::map<const Face*, std::optional<Face>> opened_;
};

}  // namespace zelvora::gui::detail
