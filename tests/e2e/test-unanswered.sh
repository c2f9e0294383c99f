#!/bin/sh
# An instrument that never answers one status request while programming: the
# request ends at the transfer time-out, the update ends in "Update Failed"
# with the programming phase's failure text, and nothing is sent after it but
# the release of the instrument.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro
fault veltaro RequestFails request=GetStatus n=40 error=TIMEOUT"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Failed" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Failed' dialog"; }
wait_dialog_text "$d" "Guru meditation 0x[0-9A-F]{3}\. Press OK to exit" 10 || fail "dialog text is '$DIALOG_TEXT'"
echo "dialog: $DIALOG_TEXT"
[ "$(grep -c -- '-> LIBUSB_ERROR_TIMEOUT$' "$TRACE")" = 1 ] || fail "want exactly one unanswered request: $(grep -c TIMEOUT "$TRACE")"
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
sed -n '/-> LIBUSB_ERROR_TIMEOUT$/,$p' "$TRACE" | sed '1d; s/^[^ ]* //' >"$WORK/after.txt"
printf '%s\n' "RELEASE interface=0 -> 0" "CLOSE" >"$WORK/want-after.txt"
diff "$WORK/want-after.txt" "$WORK/after.txt" >&2 || fail "requests after the unanswered one differ from releasing and closing"
echo PASS
