#!/bin/sh
# The program opens one window titled "Veltaro Firmware Updater" with a
# 400 x 200 client area centred on the screen, and closing it through the
# window manager ends the process by itself with exit code 0, every time.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
read -r SW SH <<EOF2
$(xwininfo -root | awk '/^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print w, h}')
EOF2

# placed W: W's client area is 400 x 200 and centred; sets gx gy gw gh (its
# geometry), cx cy (its centre) and dx dy (how far that is from the screen's).
placed() {
    set -- $(geometry "$1")
    gx=$1 gy=$2 gw=$3 gh=$4
    cx=$(( gx + gw / 2 )); cy=$(( gy + gh / 2 ))
    dx=$(( cx - SW / 2 )); dy=$(( cy - SH / 2 ))
    # The frame's title bar may shift the client area down by its height.
    [ "$gw $gh" = "400 200" ] && [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 30 ]
}

for run in 1 2 3 4 5; do
    "$VELTARO_APP" >"$WORK/app.log" 2>&1 &
    pid=$!
    w=$(wait_window "Veltaro Firmware Updater" 15) || { cat "$WORK/app.log" >&2; fail "run $run: no window titled 'Veltaro Firmware Updater'"; }
    # The window manager frames and places the window just after it is mapped:
    # give it up to 3 s, then the client area must be 400 x 200 and centred.
    within 3 placed "$w"
    set -- $gx $gy $gw $gh
    [ "$3 $4" = "400 200" ] || { xwininfo -id "$w" -all >&2; xdotool search --name Veltaro >&2
        fail "run $run: client area is $3 x $4, not 400 x 200"; }
    # Where the program asked to be put, and where the window manager put it.
    placement() { xprop -id "$w" WM_NORMAL_HINTS >&2; xwininfo -id "$w" -all >&2; wmctrl -lG >&2; }
    [ "${dx#-}" -le 2 ] || { placement; fail "run $run: not centred horizontally (client centre x $cx, screen $SW)"; }
    [ "${dy#-}" -le 30 ] || { placement; fail "run $run: not centred vertically (client centre y $cy, screen $SH)"; }
    # Close button only, not resizable: the window asks the window manager for
    # moving and closing, nothing else (motif functions: move 0x4 | close 0x20).
    xprop -id "$w" _MOTIF_WM_HINTS | grep -q '= 0x3, 0x24,' ||
        fail "run $run: window functions are $(xprop -id "$w" _MOTIF_WM_HINTS), want move and close only"
    actions=$(xprop -id "$w" _NET_WM_ALLOWED_ACTIONS)
    case "$actions" in *RESIZE*|*MAXIMIZE*) fail "run $run: window manager offers resize or maximise: $actions" ;; esac
    close_window "$w"
    t0=$(date +%s%N)
    # About a second is the aim; a busy machine may take longer, and where the
    # program still is after two seconds is shown before waiting on. Only a
    # program that has not ended after ten seconds is taken as hanging.
    wait_exit "$pid" 10 2; t1=$(date +%s%N)
    [ "$EXIT_CODE" = 0 ] || { cat "$WORK/app.log" >&2; fail "run $run: after closing, exit status '$EXIT_CODE' (want 0 within 10 s)"; }
    echo "run $run: $3x$4 at $1,$2, exit 0 after $(( (t1 - t0) / 1000000 )) ms"
done
echo PASS
