#!/bin/sh
# How long a whole update takes in the terminal mode beside Debian's dfu-util
# writing an image of the same size, on the simulated boot loader at the real
# part's times: an F4 (its sector erases and programming times), and the
# default part with 1024-byte transfers; through the simulated libusb
# (drop-in) and through the system's libusb (usbfs device server). The two
# alternate in one run, PAIRS pairs per case; the medians and their ratio are
# printed, and the run fails when the terminal mode takes more than 1.05 times
# dfu-util's time on any case.
# Usage: tools/bench-terminal.sh [build-dir] [pairs (default 3; each pair of a case takes about 30 s)]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
PAIRS=${2:-3}
APP=$BUILD/bin/VeltaroFirmwareUpdater DROPIN=$BUILD/dropin SERVER=$BUILD/bin/dfusim_usbfs
for f in "$APP" "$DROPIN/libusb-1.0.so.0" "$SERVER"; do
    [ -e "$f" ] || { echo "missing $f: build VeltaroFirmwareUpdater dfusim_dropin dfusim_usbfs" >&2; exit 1; }
done
command -v dfu-util >/dev/null || { echo "dfu-util is missing (Debian package dfu-util)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
unset DISPLAY WAYLAND_DISPLAY
# The embedded image's size: both write as many bytes.
head -c 71868 /dev/urandom >"$WORK/image.bin"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# timed PATH CLIENT...: runs the client against $WORK/scenario.txt through
# the drop-in or the usbfs server; its wall time in ms, or fails.
timed() {
    path=$1; shift
    t0=$(now_ns)
    if [ "$path" = usbfs ]; then
        XDG_STATE_HOME=$WORK/state "$SERVER" --scenario "$WORK/scenario.txt" -- "$@" >"$WORK/client.log" 2>&1
    else
        LD_LIBRARY_PATH="$DROPIN" DFUSIM_SCENARIO="$WORK/scenario.txt" XDG_STATE_HOME=$WORK/state \
            "$@" >"$WORK/client.log" 2>&1
    fi
    rc=$?
    t1=$(now_ns)
    [ "$rc" = 0 ] || { cat "$WORK/client.log" >&2; echo "$* exited $rc" >&2; return 1; }
    echo $(( (t1 - t0) / 1000000 ))
}

echo "A whole update, median of $PAIRS alternating pairs (ms): terminal mode / dfu-util = ratio"
worst=0
for path in dropin usbfs; do
    for device in "f4|device veltaro profile=f4" "1024-byte transfers|device veltaro transfersize=1024"; do
        label=${device%%|*}
        printf 'timescale 1\n%s\n' "${device#*|}" >"$WORK/scenario.txt"
        : >"$WORK/ours" && : >"$WORK/theirs"
        i=0
        while [ "$i" -lt "$PAIRS" ]; do
            timed "$path" "$APP" --terminal --yes --plain >>"$WORK/ours" || exit 1
            timed "$path" dfu-util -a 0 -s 0x08000000 -D "$WORK/image.bin" >>"$WORK/theirs" || exit 1
            i=$((i + 1))
        done
        ours=$(median <"$WORK/ours") theirs=$(median <"$WORK/theirs")
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
        printf '%-7s %-20s %6d / %6d = %s\n' "$path" "$label" "$ours" "$theirs" "$ratio"
        worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { print (b > a) ? b : a }')
    done
done
if awk -v w="$worst" 'BEGIN { exit !(w <= 1.05) }'; then
    echo "the terminal mode takes at most $worst times dfu-util's time (limit 1.05)"
else
    echo "the terminal mode takes $worst times dfu-util's time: over the 1.05 limit"; exit 1
fi
