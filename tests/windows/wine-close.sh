#!/bin/bash
# Under Wine, closing the window in the middle of programming (the worker
# inside its USB transfers, the real part's timings) ends the process with
# exit code 0 and leaves the device released.
set -u
. "$(dirname "$0")/wine-lib.sh"
start_x openbox
start_wine_sim "timescale 1
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 60) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 20 || fail "status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
wait_status "$w" "^Programming" 60 || { save_screenshot close-under-wine-failed; fail "status line reads '$STATUS'"; }
within 10 blocks_written 2 || fail "no blocks written after the programming text"
close_window "$w"
t0=$(date +%s%N)
wait_exit "$APP_PID" 30; t1=$(date +%s%N)
[ "$EXIT_CODE" = 0 ] || { app_log; fail "closing while programming: exit status '$EXIT_CODE' (want 0)"; }
unix_line_ends "$TRACE"
grep -q "DNLOAD wValue=2" "$TRACE" || fail "no block was programmed before the close"
tail -n 1 "$TRACE" | grep -q " CLOSE$" || fail "device not closed: $(tail -n 1 "$TRACE")"
echo "closed while programming: exit 0 after $(( (t1 - t0) / 1000000 )) ms"
echo PASS
