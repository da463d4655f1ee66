#pragma once
// Hands a link (mailto:, http:, file:) to the desktop's default handler.
#include <string>

namespace zelvora::gui {

// Starts `xdg-open` with the link as its one argument (no shell is involved, so the link is never
// interpreted) with the default signal handling, and returns without waiting for it: a thread of
// its own waits for it to exit. The outcome is not reported: a missing handler or a launcher that
// cannot start changes nothing the caller could act on.
void open_url(std::string url);

}  // namespace zelvora::gui
