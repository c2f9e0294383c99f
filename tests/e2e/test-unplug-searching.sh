#!/bin/sh
# An instrument pulled out while the program is searching: the detected text
# gives way to the search text again, and nothing was sent to the instrument.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro
detach veltaro when=events/unplug"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected - click Update to start" 15 || fail "no detected text; status line reads '$STATUS'"
fire unplug; t0=$(date +%s%N)
wait_status "$w" "^Looking for Veltaro" 30 || fail "after the unplug the status line reads '$STATUS'"
# For information only: reading the screen is part of the figure.
echo "search text again $(( ($(date +%s%N) - t0) / 1000000 )) ms after the unplug"
grep -q "OPEN" "$TRACE" 2>/dev/null && fail "the instrument was opened while searching"
close_window "$w"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after closing (want 0 within 10 s)"; }
echo PASS
