#!/bin/sh
# What the program costs on the USB side, through the simulated libusb
# (drop-in) and through the system's own libusb (usbfs device server): its CPU
# time while searching with no instrument and with one attached, and during a
# whole update at the real part's flash timings.
# Usage: tools/bench-usb.sh [build-dir] [seconds per search sample (default 10)]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SAMPLE=${2:-10}
export VELTARO_APP="$BUILD/bin/VeltaroFirmwareUpdater" VELTARO_DROPIN="$BUILD/dropin" VELTARO_SOURCE="$ROOT"
SERVER=$BUILD/bin/dfusim_usbfs
for f in "$VELTARO_APP" "$VELTARO_DROPIN/libusb-1.0.so.0" "$SERVER"; do
    [ -e "$f" ] || { echo "missing $f: build VeltaroFirmwareUpdater dfusim_dropin dfusim_usbfs" >&2; exit 1; }
done
. "$ROOT/tests/e2e/lib.sh"
start_x openbox

# cpu_ns PID [PATTERN]: CPU time so far of the process's threads whose name
# matches the pattern (all threads without one), in nanoseconds.
cpu_ns() {
    for t in /proc/"$1"/task/*; do
        [ -z "${2:-}" ] || grep -Eq "$2" "$t/comm" 2>/dev/null || continue
        cut -d' ' -f1 "$t/schedstat" 2>/dev/null
    done | awk '{ s += $1 } END { printf "%d\n", s }'
}
# The USB side: the program's updater thread (searching, updating) and
# libusb's own threads.
USB_THREADS='^(UpdaterThread|libusb)'
now_ns() { date +%s%N; }
# program_pid: the program itself (under the server it is the server's child).
program_pid() {
    if [ -n "${VELTARO_USBFS:-}" ]; then
        within 10 pgrep -P "$APP_PID" >/dev/null || return 1
        pgrep -P "$APP_PID" | head -n 1
    else
        echo "$APP_PID"
    fi
}
# percent NS WALL-NS: CPU time as a share of one core.
percent() { awk -v c="$1" -v w="$2" 'BEGIN { printf "%.2f", 100 * c / w }'; }

# search SCENARIO PATTERN: "USB-side whole-program" CPU shares (% of a core)
# over SAMPLE seconds of searching.
search() {
    start_app "$1"
    w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; fail "no main window"; }
    wait_status "$w" "$2" 20 || fail "status line reads '$STATUS'"
    pid=$(program_pid) || fail "no program process"
    sleep 2 # start-up work is not searching
    u0=$(cpu_ns "$pid" "$USB_THREADS"); a0=$(cpu_ns "$pid"); t0=$(now_ns)
    sleep "$SAMPLE"
    u1=$(cpu_ns "$pid" "$USB_THREADS"); a1=$(cpu_ns "$pid"); t1=$(now_ns)
    close_window "$w"; wait_exit "$APP_PID" 10
    echo "$(percent $(( u1 - u0 )) $(( t1 - t0 ))) $(percent $(( a1 - a0 )) $(( t1 - t0 )))"
}

# update: the program's CPU time from the click to the final dialog.
update() {
    start_app "device veltaro"
    w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; fail "no main window"; }
    wait_status "$w" "^Veltaro detected" 20 || fail "status line reads '$STATUS'"
    pid=$(program_pid) || fail "no program process"
    u0=$(cpu_ns "$pid" "$USB_THREADS"); a0=$(cpu_ns "$pid"); t0=$(now_ns)
    start_update "$w" || fail "the click did not start the update"
    d=$(wait_window "Update Complete" 120) || { app_log; fail "no 'Update Complete' dialog"; }
    u1=$(cpu_ns "$pid" "$USB_THREADS"); a1=$(cpu_ns "$pid"); t1=$(now_ns)
    dismiss_dialog "$d"; wait_exit "$APP_PID" 10
    echo "USB side $(( (u1 - u0) / 1000000 )) ms, whole program $(( (a1 - a0) / 1000000 )) ms of CPU in $(( (t1 - t0) / 1000000 )) ms"
}

echo "CPU use of the program, in % of one core (USB side = updater thread and libusb's threads / whole program):"
worst=0
for path in dropin usbfs; do
    if [ "$path" = usbfs ]; then VELTARO_USBFS=$SERVER; label="system libusb (usbfs server)"
    else VELTARO_USBFS=; label="drop-in libusb"; fi
    set -- $(search "device veltaro attach=later" "^Looking for Veltaro"); none_usb=$1 none_all=$2
    set -- $(search "device veltaro" "^Veltaro detected"); one_usb=$1 one_all=$2
    up=$(update)
    printf '%-30s searching, none: %5s / %5s; one attached: %5s / %5s; update: %s\n' \
        "$label" "$none_usb" "$none_all" "$one_usb" "$one_all" "$up"
    worst=$(awk -v a="$worst" -v b="$none_usb" -v c="$one_usb" 'BEGIN { m = a; if (b > m) m = b; if (c > m) m = c; print m }')
done
# A client that waits on held-off replies (an F4's sector erases at the real
# part's times) must sleep, not reap in a loop: dfu-util's CPU time for it.
if command -v dfu-util >/dev/null; then
    head -c 71868 /dev/urandom >"$WORK/image.bin"
    printf 'device veltaro profile=f4\n' >"$WORK/f4.txt"
    /usr/bin/time -f '%e %U %S' -o "$WORK/server-time.txt" "$SERVER" --scenario "$WORK/f4.txt" -- \
        /usr/bin/time -f '%e %U %S' -o "$WORK/client-time.txt" \
        dfu-util -a 0 -s 0x08000000 -D "$WORK/image.bin" >"$WORK/dfu-util.log" 2>&1 || { cat "$WORK/dfu-util.log"; fail "dfu-util"; }
    set -- $(cat "$WORK/client-time.txt"); c_wall=$1 c_cpu=$(awk -v u="$2" -v s="$3" 'BEGIN { print (u + s) * 1000 }')
    set -- $(cat "$WORK/server-time.txt"); s_cpu=$(awk -v u="$2" -v s="$3" 'BEGIN { print (u + s) * 1000 }')
    echo "dfu-util download to an F4 at real flash timings through the system libusb: $c_cpu ms CPU in $c_wall s (the server: $s_cpu ms)"
fi
if awk -v w="$worst" 'BEGIN { exit !(w <= 1.0) }'; then
    echo "the USB side of searching costs at most $worst % of a core (limit 1 %)"
else
    echo "the USB side of searching costs $worst % of a core: over the 1 % limit"; exit 1
fi
