#!/bin/sh
# Two instruments: the status line says so and the button stays disabled (a
# click starts nothing); once one is unplugged, the usual detected text and
# button return, and the update that follows ends with the success text.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro
device spare serial=FFFFFFFEFFFE
detach spare when=events/unplug-spare"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Several Veltaros attached - remove all but one$" 15 || fail "status line reads '$STATUS', want the several-instruments notice"
click_update "$w"
within 0.5 device_opened && fail "a device was opened while two were attached"
wait_status "$w" "^Several Veltaros attached" 1 || fail "after a click with two instruments the status line reads '$STATUS'"
device_opened && fail "a device was opened while two were attached"
fire unplug-spare

wait_status "$w" "^Veltaro detected - click Update to start" 30 || fail "after the unplug the status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 60) || { app_log; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Veltaro firmware successfully updated to version 2\.0\.2\. Switch the Veltaro off and on again" 10 ||
    fail "dialog text is '$DIALOG_TEXT', want the success text"
echo "dialog: $DIALOG_TEXT"
dismiss_dialog "$d"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK"; }
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
