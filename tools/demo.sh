#!/bin/sh
# Runs the real program against a simulated Veltaro in its boot loader: one
# instrument, plugged in about a second after the start, with the flash timings
# of the real part.
#   With a display: the window opens; click "Update" and follow it.
#   Without one (or with VELTARO_DEMO_HEADLESS=1): a private X server with a
#   window manager, the click and the OK done here, a screenshot of every phase
#   saved in demo-shots/ (or $VELTARO_DEMO_SHOTS).
# Either way it ends by printing the outcome and whether the simulated flash
# now holds the firmware image.
# Usage: tools/demo.sh [build-dir]   (default: build)
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
# The program runs as owners get it, on the system's own libusb; the usbfs
# device server presents the simulated instrument to it as a real USB device.
export VELTARO_APP="$BUILD/bin/VeltaroFirmwareUpdater" VELTARO_USBFS="$BUILD/bin/dfusim_usbfs" VELTARO_SOURCE="$ROOT"
[ -x "$VELTARO_APP" ] || { echo "no program at $VELTARO_APP: build first (./dev build)" >&2; exit 1; }
[ -x "$VELTARO_USBFS" ] || { echo "no usbfs device server at $VELTARO_USBFS: build the dfusim_usbfs target" >&2; exit 1; }
. "$ROOT/tests/e2e/lib.sh"
SHOTS=${VELTARO_DEMO_SHOTS:-$ROOT/demo-shots}
SCENARIO="device veltaro attach=later
attach veltaro at=1s"

report() {
    echo "outcome: $1"
    # The log an owner would send to support, kept beside the screenshots.
    if [ -f "$STATE_HOME/veltaro-firmware-updater/last-update.log" ]; then
        mkdir -p "$SHOTS" && cp "$STATE_HOME/veltaro-firmware-updater/last-update.log" "$SHOTS/last-update.log" &&
            echo "log of the update: $SHOTS/last-update.log ($(wc -l <"$SHOTS/last-update.log") lines)"
    fi
    if flash_holds_image >"$WORK/flash.txt" 2>&1; then
        echo "simulated flash: holds exactly the firmware image ($(stat -c %s "$IMAGE") bytes from 0x08000000)"
        return 0
    fi
    echo "simulated flash: does NOT hold the firmware image ($(cat "$WORK/flash.txt"))"
    return 1
}

if [ -z "${VELTARO_DEMO_HEADLESS:-}" ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "A simulated Veltaro is plugged in about a second after the window opens: click \"Update\"."
    start_app "$SCENARIO"
    wait "$APP_PID"; code=$?
    if grep -q "RELEASE" "$TRACE" 2>/dev/null && flash_holds_image >/dev/null 2>&1; then outcome="update complete"
    elif grep -q "OPEN" "$TRACE" 2>/dev/null; then outcome="update failed or abandoned"
    else outcome="no update was started"; fi
    report "$outcome (exit code $code)"
    exit $?
fi

# ------------------------------------------------------------- headless
mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png
start_x openbox

# grab W NAME: the window with its window-manager frame, as on the screen, in
# NAME.xwd (xwd is quick enough to catch a phase of a few turns) or NAME.miff.
grab() {
    if command -v xwd >/dev/null; then xwd -silent -id "$(frame_of "$1")" >"$2.xwd"
    else import -silent -window "$(frame_of "$1")" "$2.miff"; fi
}

# frame_of W: the window manager's frame around W (the child of the root
# window that holds it), or W itself without a window manager.
frame_of() {
    win=$1
    while :; do
        parent=$(xwininfo -children -id "$win" 2>/dev/null | awk '/Parent window id/ {print $4}')
        root=$(xwininfo -children -id "$win" 2>/dev/null | awk '/Root window id/ {print $4}')
        [ -z "$parent" ] || [ "$parent" = "$root" ] && { echo "$win"; return; }
        win=$parent
    done
}

# record W: grabs frames of W into $WORK/frames until $WORK/stop exists.
record() {
    mkdir -p "$WORK/frames"
    n=1000
    frame=$(frame_of "$1")
    while [ ! -e "$WORK/stop" ]; do
        xwd -silent -id "$frame" >"$WORK/frames/$n.xwd" 2>/dev/null ||
            import -silent -window "$frame" "$WORK/frames/$n.miff" 2>/dev/null
        n=$((n + 1))
        sleep 0.02
    done
}

# status_of FRAME LEFT TOP: the status line's pixels of a frame (for telling
# frames apart) or, with "text" as a fourth word, its text. An xwd dump's
# rows are read straight from the file (XWD_ROWS, set below): a convert per
# frame took longer than the update itself.
status_of() {
    if [ "${4:-}" = text ]; then
        convert "$1" -crop "400x20+$2+$(( $3 + 90 ))" +repage -colorspace Gray -negate -resize 400% \
            -threshold 60% -bordercolor white -border 20 "$WORK/frame-ocr.png" 2>/dev/null &&
            ocr "$WORK/frame-ocr.png" - --psm 7 2>/dev/null | tr -s ' \n' ' '
    elif [ -n "${XWD_ROWS:-}" ] && [ "${1%.xwd}" != "$1" ]; then
        set -- $XWD_ROWS "$1"
        dd if="$3" iflag=skip_bytes,count_bytes skip="$1" count="$2" status=none | md5sum
    else
        convert "$1" -crop "400x20+$2+$(( $3 + 90 ))" +repage gray:- 2>/dev/null | md5sum
    fi
}

# xwd_rows FRAME TOP: where the status line's 20 rows (whole rows: beside the
# status line they hold only the frame's borders) start in an xwd dump, and
# how many bytes they take. The header gives its own size, the colour map's
# length and a row's length, big-endian.
xwd_rows() {
    set -- $(od -An -v -tu4 --endian=big -N 80 "$1") "$2"
    echo "$(( $1 + ${20} * 12 + (${21} + 90) * ${13} )) $(( 20 * ${13} ))"
}

echo "Running the program headless against a simulated Veltaro; screenshots go to $SHOTS"
start_app "$SCENARIO"
w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; echo "the window did not open" >&2; exit 1; }
record "$w" &
RECORDER=$!
wait_status "$w" "^Veltaro detected" 10 || echo "no instrument detected; status line reads '$STATUS'" >&2
sleep 1
t1=$(date +%s%N)
start_update "$w" || echo "the click did not start the update; status line reads '$STATUS'" >&2
d=$(wait_window "Update (Complete|Failed)" 120) || { app_log; echo "no final dialog" >&2; exit 1; }
t2=$(date +%s%N)
touch "$WORK/stop"; wait "$RECORDER"
title=$(xdotool getwindowname "$d")
sleep 0.5
grab "$d" "$WORK/dialog" && convert "$WORK"/dialog.* "$SHOTS/7-final-dialog.png"
dismiss_dialog "$d"
t3=$(date +%s%N)
wait_exit "$APP_PID" 5
t4=$(date +%s%N)

# Each frame's phase, read from the status line whenever it changed; the shot
# of a phase is its middle frame (the bar part-way for erasing and programming).
# The frame's borders: as wide on the left as at the bottom, the title bar on top.
first=$(ls "$WORK"/frames/* | head -n 1)
set -- $(identify -format '%w %h\n' "$first")
left=$(( ($1 - 400) / 2 )); top=$(( $2 - 200 - ($1 - 400) / 2 ))
[ "${first%.xwd}" != "$first" ] && XWD_ROWS=$(xwd_rows "$first" "$top")
last= name=
for f in "$WORK"/frames/*; do
    sum=$(status_of "$f" "$left" "$top")
    if [ "$sum" != "$last" ]; then
        last=$sum
        case "$(status_of "$f" "$left" "$top" text)" in
            Looking*) name=1-searching ;;
            Veltaro\ detected*) name=2-detected ;;
            Initialising*) name=3-initialising ;;
            Erasing*) name=4-erasing ;;
            Programming*) name=5-programming ;;
            Tidying*) name=6-tidying-up ;;
            *) name= ;;
        esac
    fi
    [ -n "$name" ] && echo "$name $f"
done >"$WORK/phases.txt"
for name in 1-searching 2-detected 3-initialising 4-erasing 5-programming 6-tidying-up; do
    f=$(awk -v n="$name" '$1 == n { f[++k] = $2 } END { if (k) print f[int((k + 1) / 2)] }' "$WORK/phases.txt")
    [ -n "$f" ] && convert "$f" "$SHOTS/$name.png"
done
for name in 1-searching 2-detected 3-initialising 4-erasing 5-programming 6-tidying-up 7-final-dialog; do
    [ -f "$SHOTS/$name.png" ] && echo "  $SHOTS/$name.png" || echo "  (no shot of ${name#?-})"
done
echo "update: $(( (t2 - t1) / 1000000 )) ms from the click to the final dialog; the program ended $(( (t4 - t3) / 1000000 )) ms after OK with exit code $EXIT_CODE"
report "$title" && [ "$title" = "Update Complete" ]
