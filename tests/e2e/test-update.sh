#!/bin/sh
# A whole update in the real window against a simulated instrument: the
# search text and a disabled button with no instrument, the detected text and
# an enabled button once it is plugged in, the click, the
# "Update Complete" dialog with the success text, exit code 0 shortly after OK,
# the flash holding exactly the image, and the erase and program requests that
# put it there, in order.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro attach=later
attach veltaro when=events/plug"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }

wait_status "$w" "^Looking for Veltaro" 15 || fail "status line reads '$STATUS', want the search text"
# The button is disabled: a click now starts nothing, not even later.
click_update "$w"
within 0.5 requests_sent && fail "the click with no instrument sent requests: $(head -n 1 "$TRACE")"
wait_status "$w" "^Looking for Veltaro" 1 || fail "after a click with no instrument the status line reads '$STATUS'"

grep -q . "$TRACE" 2>/dev/null && fail "the click with no instrument sent requests: $(head -n 1 "$TRACE")"

# Plugged in once the checks above are done; one turn is about 50 ms (reading the screen adds its own time).
fire plug; t0=$(date +%s%N)
wait_status "$w" "^Veltaro detected - click Update to start" 30 || fail "no detected text; status line reads '$STATUS'"
t1=$(date +%s%N)
# For information only: the worker's one-turn reaction is checked by the unit
# tests; here reading the screen is part of the figure.
echo "detected $(( (t1 - t0) / 1000000 )) ms after the plug-in"
within 0.5 requests_sent && fail "requests were sent before the click: $(head -n 3 "$TRACE")"
wait_status "$w" "^Veltaro detected" 1 || fail "the early click started an update: status line reads '$STATUS'"
[ ! -s "$TRACE" ] || fail "requests were sent before the click: $(head -n 3 "$TRACE")"

start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Veltaro firmware successfully updated to version 2\.0\.2\. Switch the Veltaro off and on again to complete the Update\. Press OK to exit" 10 ||
    fail "dialog text is '$DIALOG_TEXT'"
echo "dialog: $DIALOG_TEXT"

dismiss_dialog "$d"
t2=$(date +%s%N); wait_exit "$APP_PID" 10; t3=$(date +%s%N)
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
echo "ended $(( (t3 - t2) / 1000000 )) ms after OK"

flash_holds_image || fail "the flash does not hold exactly the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "erase and program requests differ from the expected sequence"
head -n 3 "$TRACE" | sed 's/^[^ ]* //' >"$WORK/got-open.txt"
printf '%s\n' "OPEN -> 0" "CLAIM interface=0 -> 0" "SET_ALT interface=0 alt=0 -> 0" >"$WORK/want-open.txt"
diff "$WORK/want-open.txt" "$WORK/got-open.txt" >&2 || fail "the update does not start by opening and claiming the DFU interface"
tail -n 2 "$TRACE" | sed 's/^[^ ]* //' >"$WORK/got-close.txt"
printf '%s\n' "RELEASE interface=0 -> 0" "CLOSE" >"$WORK/want-close.txt"
diff "$WORK/want-close.txt" "$WORK/got-close.txt" >&2 || fail "the program does not end by releasing and closing the device"
echo PASS
