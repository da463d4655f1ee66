/*
 * Opens FreeType faces over the in-memory bytes of the font definitions, all through one
 * process-wide library handle. Faces opens every definition at construction and closes them in its
 * destructor. BoldFaces opens the installed bold face of a regular face on first request and
 * remembers the outcome, a miss included, per regular face. Each Face points back at the FontData
 * it was opened from, so that data must outlive the face.
 */
#include "platform/gui/detail/font_faces.hpp"

namespace zelvora::gui::detail {

FT_Library atlas_library() {
    // Created once, on first use, and never released, so any number of atlas builds can open and
    // close faces against it.
    static FT_Library library = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    return library;
}

namespace {

// Null when FreeType cannot open the bytes or they have no Unicode charmap.
std::optional<Face> open_face(const FontData& data, int index) {
    FT_Face ft = nullptr;
    const auto bytes = data.bytes();
    // FreeType reads the bytes in place without copying them, so `data` must stay alive while the
    // face is open.
    if (FT_New_Memory_Face(atlas_library(), bytes.data(), static_cast<FT_Long>(bytes.size()), index,
                           &ft) != 0) {
        return std::nullopt;
    }
    // With the Unicode charmap selected, Face::has can pass codepoints straight to
    // FT_Get_Char_Index.
    if (FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0) {
        FT_Done_Face(ft);
        return std::nullopt;
    }
    Face face;
    face.data = &data;
    face.ft = ft;
    // A scalable colour face still counts as a picture face drawn by our rasteriser.
    face.outline = FT_IS_SCALABLE(ft) && !FT_HAS_COLOR(ft);
    face.ascender = ft->ascender;
    face.descender = ft->descender;
    // Bitmap-only faces report zero units per em, and line_per_em divides by this value.
    face.units_per_em = ft->units_per_EM > 0 ? ft->units_per_EM : 1;
    return face;
}

}  // namespace

Faces::Faces(const FontDefinitions& defs) {
    for (const auto& [key, data] : defs.font_data) {
        if (auto face = open_face(data, data.index)) {
            // A definition that does not open is left out, so find returns null for its key.
            faces_.emplace(key, *face);
        }
    }
}

Faces::~Faces() {
    for (auto& [key, face] : faces_) {
        FT_Done_Face(face.ft);
    }
}

const Face* Faces::find(const std::string& key) const {
    auto it = faces_.find(key);
    return it == faces_.end() ? nullptr : &it->second;
}

BoldFaces::~BoldFaces() {
    for (auto& [regular, bold] : opened_) {
        if (bold) {
            FT_Done_Face(bold->ft);
        }
    }
}

const Face* BoldFaces::bold_of(const Face* face) {
    if (auto known = opened_.find(face); known != opened_.end()) {
        // An empty slot records an earlier miss, which returns null without searching again.
        return known->second ? &*known->second : nullptr;
    }
    // The slot is created before the lookup, so each early return below leaves an empty slot as
    // the recorded miss.
    std::optional<Face>& slot = opened_[face];
    const std::pair<std::string, std::size_t> key{
        face->ft->family_name != nullptr ? face->ft->family_name : "", face->data->bytes().size()};
    auto it = installed_.find(key);
    if (it == installed_.end()) {
        // installed_ is held by reference, so this lookup is done at most once per family and
        // size, even across builds.
        it = installed_.emplace(key, installed_bold_face(*face->data)).first;
    }
    if (!it->second) {
        return nullptr;
    }
    std::optional<Face> bold = open_face(*it->second, 0);
    if (!bold) {
        return nullptr;
    }
    // The bold face goes to the builder whatever open_face decided.
    bold->outline = true;
    slot = bold;
    return &*slot;
}

}  // namespace zelvora::gui::detail
