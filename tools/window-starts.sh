#!/bin/sh
# How often the program's window fails to appear: starts the program many
# times, each on an X server and window manager of its own (start_x, as the
# whole-program tests do), several at once and optionally beside busy loops,
# and counts the starts without a visible main window within 15 s. For each
# such start it keeps what the X side looked like: the window tree, the
# window's properties, the window manager's log, where the program's threads
# were, and whether one more event from the server to the window manager
# (a property changed on the root window) then brought the window up, which
# tells a window manager asleep on a request it has already read from a
# program that never asked.
# Usage: tools/window-starts.sh [build-dir] [starts (default 128)] [at once (default 4)] [busy loops (default 0)]
# Run it on the cores it may load: taskset -c 2-14 tools/window-starts.sh build 256 8 13
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
STARTS=${2:-128} AT_ONCE=${3:-4} LOADS=${4:-0}
export VELTARO_APP="$BUILD/bin/VeltaroFirmwareUpdater" VELTARO_DROPIN="$BUILD/dropin" VELTARO_SOURCE="$ROOT"
for f in "$VELTARO_APP" "$VELTARO_DROPIN/libusb-1.0.so.0"; do
    [ -e "$f" ] || { echo "missing $f: build VeltaroFirmwareUpdater dfusim_dropin" >&2; exit 1; }
done
. "$ROOT/tests/e2e/lib.sh"
OUT=$(mktemp -d "${TMPDIR:-/tmp}/window-starts.XXXXXX")
NAME="Veltaro Firmware Updater"

# one_start N: one program start on a display of its own; a line "N ok" or
# "N no window" in $OUT/results, and what was seen under $OUT/no-window-N.
one_start() {
    start_x openbox
    start_app "device veltaro"
    if wait_window "$NAME" 15 >/dev/null; then
        echo "$1 ok" >>"$OUT/results"
    else
        echo "$1 no window" >>"$OUT/results"
        d=$OUT/no-window-$1
        mkdir -p "$d"
        { running "$APP_PID" && echo "program running" || echo "program ended"
          running "$WM_PID" && echo "window manager running" || echo "window manager ended"; } >"$d/processes.txt"
        xwininfo -tree -root >"$d/tree.txt" 2>&1
        xprop -root >"$d/root.txt" 2>&1
        for w in $(xdotool search --name "^$NAME\$" 2>/dev/null); do
            xwininfo -id "$w" -all >"$d/window-$w.txt" 2>&1
            xprop -id "$w" >>"$d/window-$w.txt" 2>&1
        done
        running "$APP_PID" && stacks "$APP_PID" 2>"$d/program-threads.txt"
        cp "$WORK/openbox.log" "$WORK/app.log" "$d/" 2>/dev/null
        xprop -root -f _WINDOW_STARTS_NUDGE 8s -set _WINDOW_STARTS_NUDGE 1 2>/dev/null
        if wait_window "$NAME" 5 >/dev/null; then
            echo "visible within 5 s of one more event to the window manager" >"$d/nudged.txt"
        else
            echo "still not visible 5 s after one more event to the window manager" >"$d/nudged.txt"
        fi
    fi
    kill "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null
    stop_x
}

LOAD_PIDS=
stop_loads() { for p in $LOAD_PIDS; do kill "$p" 2>/dev/null; done; }
trap stop_loads EXIT
i=0
while [ "$i" -lt "$LOADS" ]; do
    sh -c 'while :; do :; done' &
    LOAD_PIDS="$LOAD_PIDS $!"
    i=$(( i + 1 ))
done

: >"$OUT/results"
n=0
while [ "$n" -lt "$STARTS" ]; do
    batch=
    k=0
    while [ "$k" -lt "$AT_ONCE" ] && [ "$n" -lt "$STARTS" ]; do
        # Each in a subshell of its own: its own $WORK, X server and window manager.
        ( WORK=; one_start "$n" ) &
        batch="$batch $!"
        n=$(( n + 1 )) k=$(( k + 1 ))
    done
    # shellcheck disable=SC2086
    wait $batch
done

failed=$(grep -c 'no window$' "$OUT/results")
echo "$failed of $STARTS starts showed no window within 15 s ($AT_ONCE at once, $LOADS busy loops)"
if [ "$failed" -gt 0 ]; then
    echo "what was seen: $OUT/no-window-*"
    exit 1
fi
rm -rf "$OUT"
