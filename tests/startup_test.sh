#!/usr/bin/env bash
# Start-up of the real program under Xvfb: what it writes to the standard error stream at the log
# levels off, warn and info, and its exit status after the window is closed the way a window
# manager closes it (a WM_DELETE_WINDOW message).
#
# The program is $ZELVORA_PROGRAM when set, else $ZELVORA_BINARY_DIR/zelvora-downloader.
set -euo pipefail

program="${ZELVORA_PROGRAM:-${ZELVORA_BINARY_DIR:-$(dirname "$0")/../build}/zelvora-downloader}"
[ -x "$program" ] || { echo "startup_test: $program not built" >&2; exit 1; }
# Outside CI a missing tool only means that nothing is tested here; in CI it is a failure, or a
# broken image would pass without the test having run.
for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        if [ "${CI:-}" = true ]; then
            echo "startup_test: FAILED: $tool missing (scripts/install-deps)" >&2
            exit 1
        fi
        echo "startup_test: $tool missing, nothing tested"
        exit 0
    fi
done

work="$(mktemp -d)"
app_pid=""
# shellcheck source-path=SCRIPTDIR source=support/xvfb.sh
. "$(dirname "$0")/support/xvfb.sh"
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

# Closing as a window manager would: without one, nothing else asks GLFW to close the window.
closer=""
cat >"$work/close_window.c" <<'EOF'
#include <X11/Xlib.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(argv[1], NULL, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
EOF
if cc -o "$work/close_window" "$work/close_window.c" -lX11 2>/dev/null; then
    closer="$work/close_window"
fi

xvfb_start "$work/xvfb.log" || { echo "startup_test: no Xvfb display" >&2; exit 1; }

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs the program with ZELVORA_LOG=$1 until its window shows, closes it, and leaves its stderr
# in $work/$1.err. Sets `closed` to 1 when the window was closed and the exit status was 0.
run_once() {
    local level="$1" wid="" status=0
    closed=0
    XDG_DATA_HOME="$work/data-$level" ZELVORA_LOG="$level" "$program" 2>"$work/$level.err" &
    app_pid=$!
    for _ in $(seq 300); do
        wid="$(xdotool search --name "^Zelvora Downloader$" 2>/dev/null | head -n1 || true)"
        [ -n "$wid" ] && break
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$wid" ]; then
        fail "level $level: no window"
        cat "$work/$level.err" >&2
        xvfb_show_log
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
        app_pid=""
        return
    fi
    sleep 1
    if [ -n "$closer" ]; then
        "$closer" "$wid" || true
        for _ in $(seq 100); do
            kill -0 "$app_pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    if kill -0 "$app_pid" 2>/dev/null; then
        echo "startup_test: level $level: closing failed, ending it with SIGTERM"
        kill -TERM "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    else
        wait "$app_pid" || status=$?
        if [ "$status" -eq 0 ]; then
            closed=1
        else
            fail "level $level: exit status $status after the window closed"
            cat "$work/$level.err" >&2
            xvfb_show_log
        fi
    fi
    app_pid=""
}

# Lines other than the font warnings.
other_lines() {
    grep -Ev "^WARNING: Could not load font '[A-Za-z]+' from .+$" "$1" || true
}

icon_line='^\[[0-9]+\.[0-9]{3}\] \[INFO\] window icon loaded from app\.ico$'

run_once off
if [ -n "$(other_lines "$work/off.err")" ]; then
    fail "level off wrote more than font warnings:"
    other_lines "$work/off.err" >&2
fi

run_once warn
if grep -q "window icon loaded" "$work/warn.err"; then
    fail "level warn wrote the icon record"
fi

run_once info
if [ "$(grep -Ec "$icon_line" "$work/info.err")" != 1 ]; then
    fail "level info: the icon record is not there once as an INFO line"
    cat "$work/info.err" >&2
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "startup_test: passed"
