#pragma once
// A frame of the widget helpers, for the window and the headless harness: the toolkit's frame
// with the helpers' layouts and the item registry around it.
//
// Supports:
//  - one toolkit context at a time (the current one);
//  - telling the caller when the layout has not settled, so that it draws another frame at once.
// Does not:
//  - draw pixels: frame_end builds the toolkit's draw data and leaves it to the caller's
//    renderer (the headless harness has none);
//  - read input or fonts, which the caller brings up to date before frame_begin.

namespace zelvora::gui {

// Starts a toolkit frame: the registry's frame and the helpers' state.
void frame_begin(float scale);
// Ends it (renders the draw data). True when another frame is needed for the layout to settle:
// a row changed height, a window is measuring itself, or new characters need the atlas.
bool frame_end();

}  // namespace zelvora::gui
