#!/usr/bin/env bash
# Screenshots of the window under Xvfb, for looking at the GUI by eye (not a ctest test; the
# pictures are not committed).
#
#   tests/screenshots.sh [BUILD_DIR] [OUT_DIR]
#
# Starts a private Xvfb, runs the program with its own data folder (so no saved geometry from a
# real session is used), waits for the window and saves:
#   main.png       the window as it opens
#   georgian.png   after a click on the language button ("EN"), when the program draws it
#   confirm.png    after a click on the Cancel button, when the program draws it
# Clicks use the rectangles the program prints when built with -DZELVORA_UI_TRACE=ON; without
# them only main.png is taken.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
out="${2:-$build/screenshots}"
program="$build/zelvora-downloader"
[ -x "$program" ] || { echo "screenshots: $program not built" >&2; exit 1; }
mkdir -p "$out"

display=":$((90 + RANDOM % 9))"
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    DISPLAY="$display" xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done

export DISPLAY="$display"
XDG_DATA_HOME="$work/data" "$program" 2>"$work/stderr.log" &
app_pid=$!

wid=""
for _ in $(seq 100); do
    wid="$(xdotool search --name "Zelvora Downloader" 2>/dev/null | head -n1 || true)"
    [ -n "$wid" ] && break
    sleep 0.1
done
[ -n "$wid" ] || { echo "screenshots: no window" >&2; cat "$work/stderr.log" >&2; exit 1; }
sleep 1.5
import -window "$wid" "$out/main.png"
echo "screenshots: $out/main.png"

# Centre of an item from the last frame the program traced.
item_centre() {
    grep -F "id=\"$1\"" "$work/stderr.log" | tail -n1 |
        sed -E 's/.* x=([0-9-]+) y=([0-9-]+) w=([0-9]+) h=([0-9]+).*/\1 \2 \3 \4/' |
        awk '{ printf "%d %d\n", $1 + $3 / 2, $2 + $4 / 2 }'
}

click_item() {
    local pos
    pos="$(item_centre "$1")"
    [ -n "$pos" ] || return 1
    # shellcheck disable=SC2086
    xdotool mousemove --window "$wid" $pos click 1
    sleep 1
}

if click_item "EN"; then
    import -window "$wid" "$out/georgian.png"
    echo "screenshots: $out/georgian.png"
    click_item "KA" || true
fi
if click_item "✕  Cancel"; then
    import -window "$wid" "$out/confirm.png"
    echo "screenshots: $out/confirm.png"
fi
grep -v '^ui-' "$work/stderr.log" >&2 || true
