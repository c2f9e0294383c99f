# Shared helpers for the whole-program tests: a private X server with a window
# manager, finding windows, and waiting for processes. Sourced by test-*.sh.

: "${VELTARO_APP:?VELTARO_APP must name the built program}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-e2e.XXXXXX")
XVFB_PID=
WM_PID=

fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup_x() {
    [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup_x EXIT

# start_x [wm]: a new Xvfb on a free display, with openbox unless "none".
start_x() {
    exec 9>"$WORK/display"
    Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
    [ -s "$WORK/display" ] || fail "Xvfb did not start"
    DISPLAY=:$(cat "$WORK/display"); export DISPLAY
    if [ "${1:-openbox}" != none ]; then
        openbox >"$WORK/openbox.log" 2>&1 &
        WM_PID=$!
        for _ in $(seq 100); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
            sleep 0.05
        done
    fi
}

# wait_window NAME [seconds]: prints the id of the visible window named NAME.
wait_window() {
    end=$(( $(date +%s) + ${2:-10} ))
    while [ "$(date +%s)" -le "$end" ]; do
        w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.05
    done
    return 1
}

# wait_exit PID SECONDS: waits for our child PID to end and sets EXIT_CODE to
# its exit status, or to "timeout" (after killing it) when it did not end in
# time. Must run in the shell that started PID, not in a $(...) subshell.
running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
wait_exit() {
    n=$(( $2 * 20 ))
    while [ "$n" -gt 0 ] && running "$1"; do sleep 0.05; n=$((n - 1)); done
    if running "$1"; then
        kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null; EXIT_CODE=timeout
    else
        wait "$1"; EXIT_CODE=$?
    fi
}

# geometry W: "x y width height" of the window's client area, in root coordinates.
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}

# close_window W: asks the window manager to close W, as the title bar's button does.
close_window() { wmctrl -ic "$1"; }
