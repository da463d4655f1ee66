# shellcheck shell=bash
# Sourced by the scripts that run the program's window: one Xvfb on a free display.
#
#   . tests/support/xvfb.sh
#   xvfb_start LOG_FILE || ...   # starts Xvfb, waits until it takes clients, exports DISPLAY
#   xvfb_show_log                # its log on the standard error stream, when a client failed
#   xvfb_stop                    # from the script's EXIT trap; nothing when none runs
#
# Xvfb chooses the display itself (-displayfd) under its own lock, so scripts that run at the
# same time never race for a number, and it writes the number only once it accepts clients.
# Without -noreset it resets itself whenever its last client leaves, and a program that connects
# during the reset cannot open the display.

xvfb_pid=""
xvfb_log=""

xvfb_start() {
    local log="$1" fifo_dir number=""
    xvfb_log="$log"
    fifo_dir="$(mktemp -d)" || return 1
    mkfifo "$fifo_dir/display" || { rm -rf "$fifo_dir"; return 1; }
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo_dir/display" >"$log" 2>&1 &
    xvfb_pid=$!
    # Returns with the number, at end of file when Xvfb gives up, or after the time limit.
    read -r -t 60 number <"$fifo_dir/display" || true
    rm -rf "$fifo_dir"
    if ! [[ "$number" =~ ^[0-9]+$ ]]; then
        echo "Xvfb did not start (log: $log)" >&2
        tail -n 5 "$log" >&2 2>/dev/null || true
        xvfb_stop
        return 1
    fi
    export DISPLAY=":$number"
}

xvfb_show_log() {
    [ -n "$xvfb_log" ] || return 0
    echo "--- Xvfb log ($xvfb_log):" >&2
    cat "$xvfb_log" >&2 2>/dev/null || true
}

xvfb_stop() {
    [ -n "$xvfb_pid" ] || return 0
    kill "$xvfb_pid" 2>/dev/null || true
    # Waited for, so that its lock and socket are gone when the script ends.
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
}
