#pragma once
// The item registry: where each widget helper drew its item in the last frame, with its enabled
// flag and text, so that tests can click at an item's rectangle and the window tests can read
// the program's trace.
//
// Supports:
//  - look-ups from any thread (a mutex guards the frames);
//  - a trace of every frame on the standard error stream.
// Does not:
//  - record anything until it is switched on (the test harness does; the program only in a
//    build with ZELVORA_UI_TRACE);
//  - see items drawn straight through the toolkit, or keep any frame but the last;
//  - tell apart two items of one id (look-ups find the first).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::gui {

struct ItemInfo {
    std::string id;  // the label or the explicit id the item was drawn with
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool enabled = true;
    std::string text;  // the text it showed (before display_text)

    float center_x() const { return x + width / 2; }
    float center_y() const { return y + height / 2; }
};

// Rectangles (in window pixels), enabled flags and texts of the items of the last frame.
class ItemRegistry {
  public:
    // The first item of the last completed frame with this id.
    static std::optional<ItemInfo> find(std::string_view id);
    static std::vector<ItemInfo> items();
    static std::uint64_t frames();

    // Off by default, so that the shipped program pays nothing per item. Switching it off
    // forgets what was recorded.
    static void set_recording(bool on);
    static bool recording();

    // Prints every item of each frame to stderr, one line per item:
    //   ui-item frame=<n> id="<id>" x=<x> y=<y> w=<w> h=<h> enabled=<0|1> text="<text>"
    // followed by "ui-frame <n> items=<count>". Switching the trace on switches recording on.
    static void set_trace(bool on);

    // Frame boundaries, called by the window and the headless harness.
    static void begin_frame();
    static void end_frame();

    static void record(ItemInfo item);
    // The toolkit's last item, at the rectangle it was drawn in.
    static void record_last_item(std::string_view id, std::string_view text, bool enabled);
};

}  // namespace zelvora::gui
