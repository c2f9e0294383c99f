#!/bin/sh
# One whole update in the window and nothing more: the panel shows the
# instrument detected, a click on Update, the "Update Complete" dialog with
# the success text, exit code 0 after OK, the flash holding exactly the image.
# For a build of the program too slow to start for the many window tests (the
# arm64 build under qemu, tools/build-arm64.sh); test-update.sh checks all
# of this and more. Its waits are long for the same reason.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 60) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected - click Update to start" 60 || { app_log; fail "no detected text; status line reads '$STATUS'"; }
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 120) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Veltaro firmware successfully updated to version 2\.0\.2\. Switch the Veltaro off and on again to complete the Update\. Press OK to exit" 30 ||
    fail "dialog text is '$DIALOG_TEXT'"
dismiss_dialog "$d"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 30 s)"; }
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
