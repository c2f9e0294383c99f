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
TICK=$(getconf CLK_TCK)

# cpu_ticks PID: user + system time of the process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# program_pid: the program itself (under the server it is the server's child).
program_pid() {
    if [ -n "${VELTARO_USBFS:-}" ]; then
        within 10 pgrep -P "$APP_PID" >/dev/null || return 1
        pgrep -P "$APP_PID" | head -n 1
    else
        echo "$APP_PID"
    fi
}
# percent TICKS MS: CPU time as a share of one core.
percent() { awk -v t="$1" -v ms="$2" -v hz="$TICK" 'BEGIN { printf "%.2f", 100 * t / hz / (ms / 1000) }'; }

# search SCENARIO PATTERN: the program's CPU share over SAMPLE seconds of searching.
search() {
    start_app "$1"
    w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; fail "no main window"; }
    wait_status "$w" "$2" 20 || fail "status line reads '$STATUS'"
    pid=$(program_pid) || fail "no program process"
    sleep 2 # start-up work is not searching
    c0=$(cpu_ticks "$pid"); t0=$(now_ms)
    sleep "$SAMPLE"
    c1=$(cpu_ticks "$pid"); t1=$(now_ms)
    close_window "$w"; wait_exit "$APP_PID" 10
    percent $(( c1 - c0 )) $(( t1 - t0 ))
}

# update: the program's CPU time from the click to the final dialog.
update() {
    start_app "device veltaro"
    w=$(wait_window "Veltaro Firmware Updater" 20) || { app_log; fail "no main window"; }
    wait_status "$w" "^Veltaro detected" 20 || fail "status line reads '$STATUS'"
    pid=$(program_pid) || fail "no program process"
    c0=$(cpu_ticks "$pid"); t0=$(now_ms)
    start_update "$w" || fail "the click did not start the update"
    d=$(wait_window "Update Complete" 120) || { app_log; fail "no 'Update Complete' dialog"; }
    c1=$(cpu_ticks "$pid"); t1=$(now_ms)
    dismiss_dialog "$d"; wait_exit "$APP_PID" 10
    echo "$(( (c1 - c0) * 1000 / TICK )) ms CPU in $(( t1 - t0 )) ms ($(percent $(( c1 - c0 )) $(( t1 - t0 ))) % of a core)"
}

for path in dropin usbfs; do
    if [ "$path" = usbfs ]; then VELTARO_USBFS=$SERVER; label="system libusb (usbfs server)"
    else VELTARO_USBFS=; label="drop-in libusb"; fi
    none=$(search "device veltaro attach=later" "^Looking for Veltaro")
    one=$(search "device veltaro" "^Veltaro detected")
    up=$(update)
    printf '%-30s searching, none: %6s %% of a core; searching, one attached: %6s %%; update: %s\n' "$label" "$none" "$one" "$up"
done
