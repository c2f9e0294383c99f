#!/bin/sh
# Return, Tab and Space start nothing while two instruments are attached or
# none is; Return on the detected screen starts the update, and Return on the
# final dialog ends the program with exit code 0.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "timescale 0
device veltaro
device spare serial=FFFFFFFEFFFE
detach spare when=events/unplug
detach veltaro when=events/unplug
attach veltaro when=events/plug"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }

wait_status "$w" "^Several Veltaros attached" 15 || fail "status line reads '$STATUS', want the several-instruments notice"
press "$w" Return Tab space Tab space
no_update_started "$w" "^Several Veltaros attached" || fail "a key started an update with two instruments; status line reads '$STATUS'"
fire unplug

wait_status "$w" "^Looking for Veltaro" 30 || fail "after both left the status line reads '$STATUS'"
press "$w" Return Tab space Tab space
no_update_started "$w" "^Looking for Veltaro" || fail "a key started an update with no instrument; status line reads '$STATUS'"
fire plug

wait_status "$w" "^Veltaro detected - click Update to start" 35 || fail "no detected text; status line reads '$STATUS'"
press "$w" Return
wait_status "$w" "^(Initialising|Erasing|Programming|Tidying|Finished)" 10 ||
    xdotool search --onlyvisible --name '^Update Complete$' >/dev/null || fail "Return did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Press OK to exit" 10 || fail "the final dialog shows no text; read '$DIALOG_TEXT'"
wait_focus "$d" 10 || fail "the final dialog does not have the keyboard focus"
press "$d" Return
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after Return on the dialog (want 0 within 10 s)"; }
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
