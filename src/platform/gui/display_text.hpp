#pragma once
// Texts on their way to the screen: every character is registered for the next atlas, and
// characters that the atlas holds as pictures are swapped for their private-use stand-ins.
//
// Supports:
//  - any UTF-8 text: malformed bytes show as U+FFFD, and so does a text's own private-use
//    character, since the pictures live there.
// Does not:
//  - shape, reorder or combine characters.
#include <string>
#include <string_view>

namespace zelvora::gui {

// Registers the characters of a text that the window shows, so that the next atlas holds their
// glyphs. Texts drawn through the widget helpers are registered as they are drawn; registering
// them up front saves the extra frame that a new character costs.
void add_glyph_text(std::string_view utf8);

// The text as the atlas can draw it: characters that are drawn as pictures (those above U+FFFF
// and colour symbols) replaced by their private-use stand-ins.
std::string display_text(std::string_view utf8);

}  // namespace zelvora::gui
