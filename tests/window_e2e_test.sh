#!/usr/bin/env bash
# The real window under Xvfb, driven with xdotool as a user would, against local mirrors.
#
#   ZELVORA_BINARY_DIR=<build dir> tests/window_e2e_test.sh
#
# Builds its own copy of the program in $ZELVORA_BINARY_DIR/e2e (the catalogue origin is fixed at
# build time, so it points at 127.0.0.1:$ZELVORA_E2E_PORT, and the program prints the rectangles
# of its widgets), then:
#   1. with the demo mirror: an edition downloaded to Done and its digest checked; a second one
#      paused and resumed mid-way; a third one cancelled and confirmed, its files removed and
#      Download and Restart disabled for the cool-down; the folder chosen in the GTK dialog;
#   2. with a broken catalogue served by nginx: a digest mismatch shown in the Error window, the
#      bug report handed to (a stand-in for) xdg-open, Close, and the refusal of a record
#      without mirror URIs.
# Screenshots go to $ZELVORA_BINARY_DIR/e2e-shots/.
set -euo pipefail

src="${ZELVORA_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
bin="${ZELVORA_BINARY_DIR:?ZELVORA_BINARY_DIR must name the build directory}"
build="$bin/e2e"
shots="$bin/e2e-shots"

for tool in Xvfb xdotool import nginx curl sha512sum; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# The mirrors' port is built into the program, so it is kept per build directory and changed
# (at the cost of a rebuild) only when something else listens there.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
mkdir -p "$build"
port="${ZELVORA_E2E_PORT:-$(cat "$build/port" 2>/dev/null || true)}"
if [ -z "$port" ]; then
    port=$((20000 + $(cksum <<<"$build" | cut -d' ' -f1) % 20000))
fi
tries=0
while port_in_use "$port"; do
    [ -z "${ZELVORA_E2E_PORT:-}" ] || { echo "e2e: port $port is in use" >&2; exit 1; }
    tries=$((tries + 1))
    [ $tries -lt 50 ] || { echo "e2e: no free port found" >&2; exit 1; }
    port=$((20000 + RANDOM % 20000))
done
echo "$port" >"$build/port"

# ---- Build ------------------------------------------------------------------------------------

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
if ! { cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVORA_API_ORIGIN="http://127.0.0.1:$port/" -DZELVORA_UI_TRACE=ON \
    -DZELVORA_SANITIZE= -DZELVORA_TESTS=ON -DZELVORA_BENCH=ON &&
    cmake --build "$build" --target zelvora-downloader zelvora-demo-mirror -j "${ZELVORA_JOBS:-$(nproc)}"; \
    } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2
    echo "e2e: FAILED: building the program (log: $build/build.log)" >&2
    exit 1
fi

# ---- Fixture ----------------------------------------------------------------------------------

work="$(mktemp -d)"
rm -rf "$shots"
mkdir -p "$shots"
pids=()
app_pid=""
# shellcheck source-path=SCRIPTDIR source=support/xvfb.sh
. "$src/tests/support/xvfb.sh"
cleanup() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -f "$work/app.log" ]; then
        echo "---- last log lines of the program ----" >&2
        grep -a -v '^ui-' "$work/app.log" | tail -n 40 >&2 || true
    fi
    if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    xvfb_stop
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "e2e: FAILED: $*" >&2
    exit 1
}
step() { echo "e2e: $*"; }

xvfb_start "$work/xvfb.log" || fail "Xvfb did not start"

# The launcher stand-in: writes down the link it was given.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/xdg-open" <<EOF
#!/bin/sh
printf '%s' "\$1" > "$work/mailto.txt"
EOF
chmod +x "$work/fakebin/xdg-open"

log="$work/app.log"

# The program's files land beside it: a copy per run in a folder of its own.
start_window() {
    local folder="$1"
    mkdir -p "$folder"
    cp "$build/zelvora-downloader" "$folder/"
    : >"$log"
    (cd "$folder" && PATH="$work/fakebin:$PATH" XDG_DATA_HOME="$work/data" ZELVORA_LOG=debug \
        exec ./zelvora-downloader 2>"$log") &
    app_pid=$!
    wid=""
    for _ in $(seq 200); do
        wid="$(xdotool search --name '^Zelvora Downloader$' 2>/dev/null | head -n1 || true)"
        [ -n "$wid" ] && break
        sleep 0.1
    done
    [ -n "$wid" ] || fail "no window"
}

stop_window() {
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

# The items of the last frame the program traced.
last_frame() {
    tail -c 300000 "$log" | awk '
        /^ui-item / { if (!open) { n = 0; open = 1 } cur[n++] = $0; next }
        /^ui-frame / { last = ""; for (i = 0; i < n; i++) last = last cur[i] "\n"; open = 0; n = 0 }
        END { printf "%s", last }'
}

item_line() { last_frame | grep -a -F "id=\"$1\"" | head -n1 || true; }
has_item() { [ -n "$(item_line "$1")" ]; }
item_enabled() { item_line "$1" | grep -q ' enabled=1 '; }
item_text() { item_line "$1" | sed -E 's/.* text="(.*)"$/\1/'; }

# Waits until the last frame holds the item (and, with a second argument 0 or 1, until its
# enabled flag is that).
wait_item() {
    local id="$1" enabled="${2:-}" timeout="${3:-30}"
    local deadline=$((SECONDS + timeout))
    while [ $SECONDS -lt $deadline ]; do
        if has_item "$id"; then
            if [ -z "$enabled" ] || item_line "$id" | grep -q " enabled=$enabled "; then
                return 0
            fi
        fi
        sleep 0.1
    done
    fail "item \"$id\"${enabled:+ with enabled=$enabled} did not appear"
}

wait_no_item() {
    local id="$1" deadline=$((SECONDS + ${2:-30}))
    while [ $SECONDS -lt $deadline ]; do
        # A mouse move draws a frame, so an old frame cannot hide the change.
        xdotool mousemove --window "$wid" 2 2
        sleep 0.2
        has_item "$id" || return 0
    done
    fail "item \"$id\" did not go away"
}

log_count() { grep -a -c -F -- "$1" "$log" || true; }
wait_log() {
    local text="$1" count="${2:-1}" deadline=$((SECONDS + ${3:-60}))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(log_count "$text")" -ge "$count" ] && return 0
        sleep 0.1
    done
    fail "log line \"$text\" (x$count) did not appear"
}

click() {
    local line
    line="$(item_line "$1")"
    [ -n "$line" ] || fail "cannot click \"$1\": not on screen"
    item_line "$1" | grep -q ' enabled=1 ' || fail "cannot click \"$1\": disabled"
    read -r x y < <(printf '%s\n' "$line" |
        sed -E 's/.* x=([0-9.-]+) y=([0-9.-]+) w=([0-9.]+) h=([0-9.]+) .*/\1 \2 \3 \4/' |
        awk '{ printf "%d %d\n", $1 + $3 / 2, $2 + $4 / 2 }')
    xdotool mousemove --window "$wid" "$x" "$y"
    sleep 0.15
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
    sleep 0.2
}

shot() {
    import -window "$wid" "$shots/$1.png"
    step "screenshot $shots/$1.png"
}

choose_edition() {
    click "product_list"
    wait_item "$1"
    click "$1"
    [ "$(item_text product_list)" = "$1" ] || wait_item "product_list"
    local deadline=$((SECONDS + 10))
    until [ "$(item_text product_list)" = "$1" ]; do
        [ $SECONDS -lt $deadline ] || fail "edition $1 not chosen"
        sleep 0.1
    done
}

leftovers() {
    find "$1" -maxdepth 1 \( -name "$2.part*" -o -name "$2.download_info" -o -name "$2.tmp" \) \
        -printf '%f\n' | sort
}

part_bytes() {
    find "$1" -maxdepth 1 -name "$2.part*" -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'
}

# The file's digest against the one of its record (SHA-512, else SHA-256).
check_digest() {
    local file="$1" code="$2" record expected got
    record="$(grep -F "\"$code\"" "$work/catalogue.json")"
    if [[ "$record" == *'"hash_sha512": "'* ]]; then
        expected="$(sed -E 's/.*"hash_sha512": "([0-9a-f]+)".*/\1/' <<<"$record")"
        got="$(sha512sum "$file" | cut -d' ' -f1)"
    else
        expected="$(sed -E 's/.*"hash_sha256": "([0-9a-f]+)".*/\1/' <<<"$record")"
        got="$(sha256sum "$file" | cut -d' ' -f1)"
    fi
    [ "$expected" = "$got" ] || fail "digest of $file: expected $expected, got $got"
}

# ---- 1. Demo mirror -----------------------------------------------------------------------

step "demo mirror on port $port"
"$build/zelvora-demo-mirror" --port "$port" --rate 500000 --size-mib 30 \
    >"$work/mirror.out" 2>"$work/mirror.err" &
pids+=($!)
mirror_pid=$!
for _ in $(seq 300); do
    grep -q '^ready' "$work/mirror.out" 2>/dev/null && break
    sleep 0.1
done
grep -q '^ready' "$work/mirror.out" || fail "demo mirror did not start: $(tail -n 3 "$work/mirror.err")"
curl -sf "http://127.0.0.1:$port/api/zelvorapublicdownloads/v1/downloads" >"$work/catalogue.json"

app_dir="$work/app"
start_window "$app_dir"
wait_item "product_list" "" 30
step "catalogue loaded"

# Download to the end.
choose_edition "Zelvora Nurrow"
nurrow="ZelvoraNurrow-3.0.10-setup.bin"
click "⬇  Download"
wait_item "Downloading…"
wait_item "⏸  Pause" 1
shot downloading
wait_log "ui: observed terminal status Done" 1 120
wait_item "Download complete ✓"
wait_item "Saved to:"
shot "done"
check_digest "$app_dir/$nurrow" ZV9QN
[ -z "$(leftovers "$app_dir" "$nurrow")" ] || fail "left over: $(leftovers "$app_dir" "$nurrow")"
step "Nurrow downloaded and verified"

# Pause and resume mid-way.
choose_edition "Zelvora Pallix"
pallix="ZelvoraPallix-3.0.10-setup.bin"
click "⬇  Download"
wait_item "⏸  Pause" 1
deadline=$((SECONDS + 30))
until [ "$(part_bytes "$app_dir" "$pallix")" -gt 1000000 ]; do
    [ $SECONDS -lt $deadline ] || fail "Pallix does not progress"
    sleep 0.1
done
click "⏸  Pause"
wait_item "Paused"
wait_item "▶  Resume" 1
wait_log "pause requested"
sleep 1
before="$(part_bytes "$app_dir" "$pallix")"
sleep 1.5
after="$(part_bytes "$app_dir" "$pallix")"
[ "$before" = "$after" ] || fail "part files grew while paused ($before -> $after)"
shot paused
click "▶  Resume"
wait_log "resume requested"
wait_item "⏸  Pause" 1
wait_log "ui: observed terminal status Done" 2 120
check_digest "$app_dir/$pallix" ZV9QP
[ -z "$(leftovers "$app_dir" "$pallix")" ] || fail "left over: $(leftovers "$app_dir" "$pallix")"
step "Pallix paused at $before bytes, resumed and verified"

# Cancel, confirm, clean-up and cool-down.
choose_edition "Zelvora Tovrin"
tovrin="ZelvoraTovrin-3.0.10-setup.bin"
click "⬇  Download"
wait_item "✕  Cancel" 1
deadline=$((SECONDS + 30))
until [ "$(part_bytes "$app_dir" "$tovrin")" -gt 500000 ]; do
    [ $SECONDS -lt $deadline ] || fail "Tovrin does not progress"
    sleep 0.1
done
[ -n "$(leftovers "$app_dir" "$tovrin")" ] || fail "no part files to cancel"
click "✕  Cancel"
wait_item "✕  Yes, Cancel" 1
wait_item "Partial files will be deleted; the next download starts from the beginning."
shot confirm
confirmed_ms=$(($(date +%s%N) / 1000000))
click "✕  Yes, Cancel"
wait_item "Cancelled"
wait_item "⬇  Download" 0
wait_item "↺  Restart" 0
seen_ms=$(($(date +%s%N) / 1000000 - confirmed_ms))
shot cancelled
[ "$(log_count "ui: observed terminal status Done")" -eq 2 ] || fail "Tovrin ended before the cancel"
wait_log "ui: cancel confirmed by user"
wait_log "ui: removed download info file"
deadline=$((SECONDS + 20))
until [ -z "$(leftovers "$app_dir" "$tovrin")" ]; do
    [ $SECONDS -lt $deadline ] || fail "left over after cancel: $(leftovers "$app_dir" "$tovrin")"
    sleep 0.2
done
[ ! -e "$app_dir/$tovrin" ] || fail "a cancelled download left its target file"
sleep 2
xdotool mousemove --window "$wid" 5 5
wait_item "⬇  Download" 1 10
wait_item "↺  Restart" 1 10
step "Tovrin cancelled: files removed; Download and Restart disabled ${seen_ms} ms after the confirmation, enabled after the cool-down"

# The folder dialog dismissed, by Escape and by its Cancel button: the pick ends without a folder,
# the old folder stays, and a download started while the dialog was open still lands there.
open_dialog() {
    click "📁  Browse…"
    wait_item "📁  Browse…" 0 10
    dialog=""
    for _ in $(seq 100); do
        dialog="$(xdotool search --onlyvisible --name '.' 2>/dev/null | grep -v "^$wid$" | head -n1 || true)"
        [ -n "$dialog" ] && break
        sleep 0.1
    done
    [ -n "$dialog" ] || fail "the folder dialog did not open"
    sleep 1
}
# A dismissed pick asks for no frame of its own: the next drawn frame shows Browse enabled.
wait_pick_ended() {
    local deadline=$((SECONDS + 20))
    until item_enabled "📁  Browse…"; do
        kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the dialog was $1"
        [ $SECONDS -lt $deadline ] || fail "Browse not enabled again after the dialog was $1"
        xdotool mousemove --window "$wid" 7 7 2>/dev/null || true
        sleep 0.3
    done
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the dialog was $1"
    [ "$(item_text save_dir)" = "$app_dir" ] ||
        fail "the folder changed to \"$(item_text save_dir)\" after the dialog was $1"
}
[ "$(item_text save_dir)" = "$app_dir" ] || fail "save folder is $(item_text save_dir), not $app_dir"

open_dialog
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --window "$dialog" Escape
wait_pick_ended "closed by Escape"
shot dismissed
step "folder dialog closed by Escape: the folder stays $app_dir"

open_dialog
# Out of the main window's way, so that its Download button takes the click.
xdotool windowmove "$dialog" 400 200 2>/dev/null || true
sleep 0.5
choose_edition "Zelvora Quenza"
quenza="ZelvoraQuenza-3.0.10-setup.bin"
click "⬇  Download"
wait_item "⏸  Pause" 1
# Back on the screen whole, at a known size, so that its button bar can be found.
xdotool windowmove "$dialog" 100 60 2>/dev/null || true
xdotool windowsize "$dialog" 800 600 2>/dev/null || true
sleep 0.5
import -window root "$shots/folder-dialog-cancel.png"
read -r dx dy dw dh < <(xdotool getwindowgeometry --shell "$dialog" |
    awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x, y, w, h}')
# The button bar of GTK's own chooser dialog: Cancel at the right end, left of Select.
cancel_x=$((dx + dw - ${ZELVORA_E2E_CANCEL_FROM_RIGHT:-130}))
cancel_y=$((dy + dh - ${ZELVORA_E2E_CANCEL_FROM_BOTTOM:-22}))
xdotool mousemove "$cancel_x" "$cancel_y"
sleep 0.2
xdotool click 1
deadline=$((SECONDS + 10))
while xdotool search --onlyvisible --name '.' 2>/dev/null | grep -qx "$dialog"; do
    [ $SECONDS -lt $deadline ] || fail "the Cancel button at $cancel_x,$cancel_y did not close the dialog"
    sleep 0.2
done
wait_log "ui: observed terminal status Done" 3 120
kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the dialog was cancelled"
wait_item "📁  Browse…" 1 10
[ "$(item_text save_dir)" = "$app_dir" ] || fail "the folder changed after the dialog was cancelled"
size="$(grep -F '"ZV9QK"' "$work/catalogue.json" | sed -E 's/.*"size": ([0-9]+).*/\1/')"
[ "$(stat -c %s "$app_dir/$quenza")" = "$size" ] || fail "Quenza is not complete in $app_dir"
step "folder dialog cancelled by its button during a download: Quenza saved in $app_dir"

# The folder dialog: a folder typed into its location field.
chosen="$work/chosen folder"
mkdir -p "$chosen"
open_dialog
import -window root "$shots/folder-dialog.png"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --window "$dialog" ctrl+l
sleep 0.3
xdotool type --window "$dialog" --delay 20 "$chosen/"
sleep 0.3
xdotool key --window "$dialog" Return
deadline=$((SECONDS + 20))
until [ "$(item_text save_dir)" = "$chosen" ]; do
    [ $SECONDS -lt $deadline ] || fail "the chosen folder did not arrive (shows $(item_text save_dir))"
    xdotool mousemove --window "$wid" 6 6 2>/dev/null || true
    sleep 0.3
done
wait_item "📁  Browse…" 1 10
step "folder chosen in the dialog: $chosen"

stop_window
kill "$mirror_pid"
wait "$mirror_pid" 2>/dev/null || true

# ---- 2. Broken catalogue ------------------------------------------------------------------

step "nginx with a broken catalogue on port $port"
www="$work/www"
mkdir -p "$www/api/zelvorapublicdownloads/v1" "$www/files" "$work/nginx"
head -c 300000 /dev/urandom >"$www/files/Broken.bin"
zeros="$(printf '0%.0s' $(seq 64))"
cat >"$www/api/zelvorapublicdownloads/v1/downloads" <<EOF
[
  {"application_code": "ZV9QT", "filename": "Broken.bin", "product_grpoup": "Zelvora",
   "description": "digest that does not match", "date": "2024-05-14", "size": 300000,
   "version": "3.0.10", "uri_azure_us1": "http://127.0.0.1:$port/files/Broken.bin",
   "uri_azure_us2": null, "uri_azure_us3": null, "uri_azure_eu1": null, "uri_azure_eu2": null,
   "uri_azure_eu3": null, "uri_ge1": null, "uri_ge2": null, "uri_ge3": null,
   "hash_sha512": null, "hash_sha256": "$zeros"},
  {"application_code": "ZV9QP", "filename": "NoMirror.bin", "product_grpoup": "Zelvora",
   "description": "no mirror", "date": null, "size": 1000, "version": "3.0.10",
   "uri_azure_us1": null, "uri_azure_us2": null, "uri_azure_us3": null, "uri_azure_eu1": "",
   "uri_azure_eu2": null, "uri_azure_eu3": null, "uri_ge1": null, "uri_ge2": null,
   "uri_ge3": null, "hash_sha512": null, "hash_sha256": null}
]
EOF
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
user $(id -un);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    default_type application/json;
    server {
        listen 127.0.0.1:$port;
        root $www;
    }
}
EOF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/files/Broken.bin" -o /dev/null && break
    sleep 0.1
done

app_dir="$work/app2"
start_window "$app_dir"
wait_item "product_list" "" 30

choose_edition "Zelvora Tovrin"
click "⬇  Download"
wait_log "ui: observed terminal status Failed" 1 60
wait_item "Report Bug" 1
error_text="$(last_frame | grep -a -F 'id="Hash mismatch' | sed -E 's/.* text="(.*)"$/\1/' || true)"
[ -n "$error_text" ] || fail "the Error window does not show the digest mismatch"
shot error
click "Report Bug"
[ -s "$work/mailto.txt" ] || fail "the bug report did not reach the launcher"
support="$(sed -n 's/^ZELVORA_SUPPORT_ADDRESS:STRING=//p' "$build/CMakeCache.txt")"
expected_start="mailto:$support?subject=Zelvora%20Downloader%20-%20Bug%20Report&body=Application%3A%20ZelvoraDownloader%20v3.0.10%0A%0AError%3A%0AHash%20mismatch"
case "$(cat "$work/mailto.txt")" in
    "$expected_start"*) ;;
    *) fail "bug report link: $(cat "$work/mailto.txt")" ;;
esac
has_item "Report Bug" || fail "Report Bug closed the Error window"
click "Close"
wait_no_item "Report Bug" 10
step "digest mismatch shown, reported and closed: $error_text"

choose_edition "Zelvora Pallix"
click "⬇  Download"
wait_item "No CDN URI available for this product." "" 10
shot refusal
click "Close"
wait_no_item "No CDN URI available for this product." 10
[ -z "$(find "$app_dir" -name 'NoMirror.bin*')" ] || fail "the refused start touched a file"
step "record without mirror URIs refused"

stop_window
step "PASSED"
