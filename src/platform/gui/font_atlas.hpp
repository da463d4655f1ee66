#pragma once
// The font atlas behind the text styles: one merged font per style and size, built with the
// FreeType builder from the installed definitions and the registered glyphs, with the picture
// glyphs (colour emoji, characters above U+FFFF) drawn in by our own rasteriser.
//
// Supports:
//  - rebuilding before a frame when the installed set, the registered characters, the scale or
//    the toolkit's atlas itself changed, and only then.
// Does not:
//  - upload the atlas texture: the renderer does, when refresh_font_atlas says so;
//  - build on another thread, or for any toolkit context but the current one.
#include "platform/gui/fonts.hpp"

struct ImFont;

namespace zelvora::gui {

class GuiBackend;

// Before a frame: brings the current context's atlas up to date with the definitions installed
// through the backend (the toolkit's defaults when none were ever installed), the registered
// glyphs and the scale. Returns true when the atlas was rebuilt, so the renderer must upload
// its texture again.
bool refresh_font_atlas(GuiBackend& backend, float scale);

// After a frame: characters were registered that the atlas does not have yet.
bool font_atlas_outdated();

// The fonts of the current atlas; never null once the atlas is built.
ImFont* style_font(TextStyle style);
ImFont* sized_font(float size_points, FontFamily family);

}  // namespace zelvora::gui
