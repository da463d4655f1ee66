#!/usr/bin/env bash
# Screenshots of the application window against a local catalogue, in English and Georgian, for
# looking at the panels by eye (not a ctest test; the pictures are not committed).
#
#   tests/screenshots.sh [OUT_DIR]
#
# Builds the program in its own build folder ($SHOTS_BUILD, default build-shots) with the
# catalogue origin on 127.0.0.1:$PORT and the item trace on, serves the catalogue with the demo mirror (or, when the
# mirror is not there, a small static catalogue with python3 -m http.server), runs the program
# under Xvfb from a temporary folder (its save folder, so the download lands there) and clicks
# through it with xdotool at the rectangles the trace prints:
#   en-loaded.png           the catalogue loaded, nothing chosen
#   en-list.png             the product list open
#   en-selected.png         an edition chosen: the file information
#   en-downloading.png      a running download: status line, bar, speed and sizes
#   ka-downloading.png      the same in Georgian
#   ka-paused.png           paused
#   ka-confirm.png          the cancel confirmation
#   ka-cancelled.png        after the confirmation
#   en-done.png             a finished download with its saved-to row (and ka-done.png)
#   en-error.png            the Error window (an edition the catalogue does not hold)
#   en-error-after-report.png  the same after Report Bug, with the launcher still running
#   ka-error.png            the Error window in Georgian
#   en-dismissed.png        the save-to row after the folder dialog was dismissed (and ka-)
#   en-no-version.png       a record without a version
#   en-catalogue-failed.png no catalogue service
#
# ZELVORA_PROGRAM replaces the program that is run (it must have been built with the same origin
# and the trace).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${SHOTS_BUILD:-$here/build-shots}"
out="${1:-$build/screenshots}"
port="${PORT:-47613}"
mkdir -p "$out"

cmake -S "$here" -B "$build" -DZELVORA_API_ORIGIN="http://127.0.0.1:$port/" \
    -DZELVORA_UI_TRACE=ON -DZELVORA_TESTS=ON >/dev/null
cmake --build "$build" -j"${ZELVORA_JOBS:-$(nproc)}" --target zelvora-downloader >/dev/null
if [ -f "$here/bench/zelvora_demo_mirror.cpp" ]; then
    cmake --build "$build" -j"${ZELVORA_JOBS:-$(nproc)}" --target zelvora-demo-mirror >/dev/null
fi
program="${ZELVORA_PROGRAM:-$build/zelvora-downloader}"

work="$(mktemp -d)"
pids=()
# shellcheck source-path=SCRIPTDIR source=support/xvfb.sh
. "$here/tests/support/xvfb.sh"
cleanup() {
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
    done
    xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

server_pid=""
app_pid=""
wid=""
log=""

# The catalogue from the demo mirror (downloads that take a while, so a running one can be
# pictured), or a static one with a single edition.
start_demo_mirror() {
    "$build/zelvora-demo-mirror" --port "$port" "$@" >"$work/mirror.out" 2>"$work/mirror.err" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 100); do
        grep -q '^ready' "$work/mirror.out" 2>/dev/null && break
        sleep 0.1
    done
}

start_static_catalogue() {
    mkdir -p "$work/www/api/zelvorapublicdownloads/v1"
    cat >"$work/www/api/zelvorapublicdownloads/v1/downloads" <<EOF
[{"application_code": "ZV9QP", "filename": "zelvora-pallix-3.0.10.zip", "product_grpoup": "Pallix",
  "description": "Zelvora Pallix", "date": "2024-05-14", "size": 1048576, "version": "",
  "uri_azure_us1": "http://127.0.0.1:$port/files/none", "uri_azure_us2": null, "uri_azure_us3": null,
  "uri_azure_eu1": null, "uri_azure_eu2": null, "uri_azure_eu3": null, "uri_ge1": null,
  "uri_ge2": null, "uri_ge3": null, "hash_sha512": null, "hash_sha256": null}]
EOF
    (cd "$work/www" && exec python3 -m http.server "$port" --bind 127.0.0.1) >/dev/null 2>&1 &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 50); do
        curl -sf "http://127.0.0.1:$port/api/zelvorapublicdownloads/v1/downloads" >/dev/null && break
        sleep 0.1
    done
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}

xvfb_start "$work/xvfb.log" || exit 1

# A stand-in for the desktop's launcher that stays a while, as a mail program in the foreground
# does: the window must go on drawing meanwhile.
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/mailto.txt"\nsleep 5\n' "$work" >"$work/fakebin/xdg-open"
chmod +x "$work/fakebin/xdg-open"

# The program runs from the temporary folder, which is then its default save folder.
mkdir -p "$work/app"
cp "$program" "$work/app/zelvora-downloader"
run=0
start_app() {
    run=$((run + 1))
    log="$work/stderr-$run.log"
    (cd "$work/app" && PATH="$work/fakebin:$PATH" XDG_DATA_HOME="$work/data" ZELVORA_LOG=info \
        exec ./zelvora-downloader) \
        2>"$log" &
    app_pid=$!
    pids+=("$app_pid")
    wid=""
    for _ in $(seq 100); do
        wid="$(xdotool search --name "^Zelvora Downloader$" 2>/dev/null | head -n1 || true)"
        [ -n "$wid" ] && break
        sleep 0.1
    done
    [ -n "$wid" ] || { echo "screenshots: no window" >&2; cat "$log" >&2; exit 1; }
    # Until the catalogue has been taken in (or fifteen seconds have passed).
    for _ in $(seq 150); do
        grep -qF 'id="product_list"' "$log" && break
        grep -qF 'id="Failed to load product list from server."' "$log" && break
        sleep 0.1
    done
}

stop_app() {
    grep -v '^ui-' "$log" >&2 || true
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
}

shot() {
    sleep "${2:-1}"
    import -window "$wid" "$out/$1.png"
    echo "screenshots: $out/$1.png"
}

# The last traced rectangle of an item, as its centre.
item_centre() {
    grep -F "id=\"$1\"" "$log" | tail -n1 |
        sed -E 's/.* x=([0-9.-]+) y=([0-9.-]+) w=([0-9.]+) h=([0-9.]+).*/\1 \2 \3 \4/' |
        awk '{ printf "%d %d\n", $1 + $3 / 2, $2 + $4 / 2 }'
}

click_item() {
    local pos
    pos="$(item_centre "$1")"
    [ -n "$pos" ] || { echo "screenshots: no item $1" >&2; return 1; }
    # shellcheck disable=SC2086
    xdotool mousemove --window "$wid" $pos
    sleep 0.3
    xdotool click 1
    sleep 0.7
}

# Moves the pointer away so that no hover highlight is in the picture.
park() { xdotool mousemove --window "$wid" 630 470; }

# 1. A download against the demo mirror, in both languages.
if [ -x "$build/zelvora-demo-mirror" ]; then
    start_demo_mirror --size-mib 40
else
    start_static_catalogue
fi
start_app
shot en-loaded
click_item product_list
shot en-list 0.5
click_item "Zelvora Pallix"
park
shot en-selected
click_item "⬇  Download"
park
shot en-downloading 3
click_item EN
park
shot ka-downloading
click_item "⏸  პაუზა"
park
shot ka-paused
click_item "✕  გაუქმება"
park
shot ka-confirm
click_item "✕  Yes, Cancel"
park
shot ka-cancelled
stop_app
stop_server

# 2. A finished download at full speed: the saved-to row.
if [ -x "$build/zelvora-demo-mirror" ]; then
    start_demo_mirror --rate 0 --size-mib 8
    start_app
    click_item product_list
    click_item "Zelvora Quenza"
    click_item "⬇  Download"
    park
    for _ in $(seq 300); do
        grep -qF 'id="Saved to:"' "$log" && break
        sleep 0.1
    done
    shot en-done
    click_item EN
    park
    shot ka-done
    stop_app
    stop_server
fi

# 3. A refusal: an edition that the catalogue does not hold; a record without a version.
start_static_catalogue
start_app
click_item product_list
click_item "Zelvora Quenza"
click_item "⬇  Download"
park
shot en-error
click_item "Report Bug"
xdotool mousemove --window "$wid" 620 20
shot en-error-after-report 0.5
click_item EN
park
shot ka-error
click_item "დახურვა"
click_item KA
click_item product_list
click_item "Zelvora Pallix"
park
shot en-no-version
stop_app
stop_server

# 4. The folder dialog dismissed by Escape: the save-to row keeps its folder, in both languages.
start_static_catalogue
start_app
click_item "📁  Browse…"
dialog=""
for _ in $(seq 100); do
    dialog="$(xdotool search --onlyvisible --name '.' 2>/dev/null | grep -v "^$wid$" | head -n1 || true)"
    [ -n "$dialog" ] && break
    sleep 0.1
done
if [ -n "$dialog" ]; then
    sleep 1
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    xdotool key --window "$dialog" Escape
    sleep 0.5
    park
    shot en-dismissed
    click_item EN
    park
    shot ka-dismissed
else
    echo "screenshots: the folder dialog did not open" >&2
fi
stop_app
stop_server

# 5. No catalogue service at all.
start_app
shot en-catalogue-failed 2
stop_app
