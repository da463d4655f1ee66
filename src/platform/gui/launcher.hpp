#pragma once
// Hands a link (mailto:, http:, file:) to the desktop's default handler.
//
// Supports:
//  - `xdg-open`, found on the PATH and started with the program's environment; the link is its
//    one argument, never seen by a shell;
//  - the default SIGPIPE handling for the launched program, which the program itself ignores.
// Does not:
//  - tell whether a handler ran, or look at the link: one that starts with "-" reaches xdg-open
//    as an option (the callers give mailto: links);
//  - any other launcher than xdg-open;
//  - return at once when no thread can be started: the caller then waits for xdg-open.
#include <string>

namespace zelvora::gui {

// Starts `xdg-open` with the link as its one argument (no shell is involved, so the link is never
// interpreted) with the default signal handling, and returns without waiting for it: a thread of
// its own waits for it to exit. The outcome is not reported: a missing handler or a launcher that
// cannot start changes nothing the caller could act on.
void open_url(std::string url);

// Stops waiting for the programs that `open_url` started and that still run, and joins the
// threads that waited for them; such a program runs on and is reaped by the system once this
// process has ended. For the end of the process, which must not wait for a program the user
// keeps open. A later `open_url` starts its program without waiting for it.
void stop_waiting_for_launched();

}  // namespace zelvora::gui
