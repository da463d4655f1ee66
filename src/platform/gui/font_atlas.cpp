/*
 * Keeps the current toolkit context's font atlas in step with the installed font set, the glyph
 * registry's generation and the scale, rebuilding only when one of them moved, and looks fonts up
 * in what the last build left. refresh_font_atlas compares the pending definitions, the registry
 * generation, the scale and the atlas identity with the shared AtlasState, then hands the work to
 * detail::build_atlas. style_font and sized_font only read st.fonts, so they answer from the last
 * build.
 */
#include "platform/gui/font_atlas.hpp"

#include <imgui.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/gui/detail/atlas_build.hpp"
#include "platform/gui/detail/glyph_registry.hpp"
#include "platform/gui/gui_context.hpp"

namespace zelvora::gui {

using detail::atlas_state;
using detail::AtlasState;
using detail::FontSpec;
using detail::glyph_registry;

bool refresh_font_atlas(GuiBackend& backend, float scale) {
    AtlasState& st = atlas_state();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::optional<FontDefinitions> fresh;
    // A pending set equal to the one in use is dropped here, so installing the same set again
    // causes no rebuild.
    if (auto pending = backend.take_pending_fonts()) {
        if (!st.definitions || *pending != *st.definitions) {
            fresh = std::move(pending);
        }
    }
    // The defaults are loaded only while no set was ever taken; after that the installed set stays
    // until a different one arrives.
    if (!fresh && !st.definitions) {
        fresh = default_font_definitions();
    }
    std::uint64_t generation = 0;
    {
        auto& reg = glyph_registry();
        std::lock_guard lock(reg.mutex);
        generation = reg.generation;
    }
    // A different atlas pointer, an unbuilt atlas or another font count means the toolkit's atlas
    // was replaced or cleared, so the build runs even when nothing else changed.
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
    detail::build_atlas(*atlas, *st.definitions, scale, st);
    st.atlas = atlas;
    st.font_count = atlas->Fonts.Size;
    ImGui::GetIO().FontDefault = style_font(TextStyle::Body);
    return true;
}

bool font_atlas_outdated() {
    auto& reg = glyph_registry();
    std::lock_guard lock(reg.mutex);
    return reg.generation != atlas_state().generation;
}

ImFont* style_font(TextStyle style) {
    const AtlasState& st = atlas_state();
    const FontSpec wanted{
        text_style_size(style),
        style == TextStyle::Monospace ? FontFamily::Monospace : FontFamily::Proportional,
        style == TextStyle::Strong};
    // Matches size, family and boldness exactly; with no match the first font built is returned,
    // so null comes only before any build.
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
        // The nearest size among the family's regular faces wins, and only a strictly smaller
        // distance replaces the best so far: asking for 13 with 12 and 14 built gives whichever of
        // the two comes first in st.fonts.
        const float distance = std::fabs(f.spec.size - size_points);
        if (best == nullptr || distance < best_distance) {
            best = f.font, best_distance = distance;
        }
    }
    return best != nullptr ? best : style_font(TextStyle::Body);
}

}  // namespace zelvora::gui
