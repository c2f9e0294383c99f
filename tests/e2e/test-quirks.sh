#!/bin/sh
# Boot loaders that differ from the ideal one, through the real window: a part
# with a 1024-byte transfer size that stalls its status requests while it
# erases is updated in blocks of 1024 and ends holding the image; a part that
# stays in dfuERROR however often it is cleared ends in "Update Failed" with
# the clear-status text within seconds, and the program ends with exit code 0.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox

# ---- 1024-byte transfers, status stalled during each erase
start_app "timescale 0
device veltaro profile=l4-stall transfersize=1024"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
flash_holds_image || fail "the flash does not hold exactly the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 1024 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "erase and program requests differ from the expected sequence"
stalls=$(grep -c 'GETSTATUS .* -> LIBUSB_ERROR_PIPE$' "$TRACE")
[ "$stalls" = 36 ] || fail "want one stalled status request per erase (36), saw $stalls"
echo "1024-byte transfers with stalled status requests: complete"

# ---- stays in dfuERROR
start_app "timescale 0
device veltaro profile=wedged"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
t0=$(date +%s%N)
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Failed" 30) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Failed' dialog"; }
t1=$(date +%s%N)
wait_dialog_text "$d" "Guru meditation 0x223\. Press OK to exit" 10 || fail "dialog text is '$DIALOG_TEXT'"
echo "dialog: $DIALOG_TEXT"
echo "stuck in dfuERROR: final dialog $(( (t1 - t0) / 1000000 )) ms after the click"
[ "$(grep -c 'CLRSTATUS' "$TRACE")" = 10 ] || fail "want 10 clear-status requests, saw $(grep -c CLRSTATUS "$TRACE")"
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
echo PASS
