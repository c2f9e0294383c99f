#!/bin/sh
# An instrument unplugged in the middle of programming: the update ends in the
# "Update Failed" dialog with the programming phase's failure text, without
# waiting for a transfer time-out, and the program ends with exit code 0 after OK.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro
fault veltaro Unplug request=Block n=10"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
t0=$(date +%s%N)
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Failed" 30) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Failed' dialog"; }
# The unplug ends the request at once: a program (or a libusb) that learnt of
# it only from its 10 s transfer time-out would show the dialog after that.
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
echo "final dialog $ms ms after the click"
[ "$ms" -lt 10000 ] || fail "the failure came only after a transfer time-out ($ms ms after the click)"
wait_dialog_text "$d" "Guru meditation 0x4[0-9A-F]{2}\. Press OK to exit" 10 || fail "dialog text is '$DIALOG_TEXT'"
echo "dialog: $DIALOG_TEXT"
[ "$(grep -c 'DNLOAD wValue=2 .* -> 2048$' "$TRACE")" = 9 ] || fail "want 9 blocks written before the unplug"
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
echo PASS
