#!/bin/sh
# The program run by a user who may not use the instrument's USB node (no
# udev rule): a clear text that says so, no crash, no request reaches the
# instrument, and the program ends with exit code 0.
set -u
. "$(dirname "$0")/lib.sh"
: "${VELTARO_USBFS:?VELTARO_USBFS must name the usbfs device server}"
start_x openbox
chmod 755 "$WORK"
USBFS_OPTIONS=--private-nodes
APP_PREFIX="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
start_app "timescale 0
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Failed" 30) || { app_log; fail "no 'Update Failed' dialog"; }
wait_dialog_text "$d" "No permission to use the Veltaro.*USB connection" 10 || fail "dialog text is '$DIALOG_TEXT', want the no-permission text"
echo "dialog: $DIALOG_TEXT"
grep -Eq "CLAIM|GETSTATUS|DNLOAD" "$TRACE" 2>/dev/null && fail "requests reached the instrument: $(head -n 1 "$TRACE")"
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
echo PASS
