#!/bin/bash
# A whole update under Wine, with the test build in which the simulated bus
# takes the place of libusb, in the success scenario of the Linux
# whole-program test: the instrument plugged in after the start is detected
# (the status line follows, the window repainting all along), the click starts
# the update, the "Update Complete" dialog shows the success text, OK ends the
# process with exit code 0, the flash holds exactly the image, and the erase
# and program requests that put it there came in order.
set -u
. "$(dirname "$0")/wine-lib.sh"
start_x openbox
start_wine_sim "timescale 0
device veltaro attach=later
attach veltaro when=events/plug"
w=$(wait_window "Veltaro Firmware Updater" 60) || { app_log; fail "no main window"; }
wait_status "$w" "^Looking for Veltaro" 10 ||
    { save_screenshot update-under-wine-failed; fail "status line reads '$STATUS'"; }
progress_bar_moves "$w" || { save_screenshot update-under-wine-failed; fail "the progress bar stands still: the window is not repainted"; }
# Plugged in once the window has been seen searching.
fire plug
wait_status "$w" "^Veltaro detected - click Update to start" 30 ||
    { save_screenshot update-under-wine-failed; fail "no detected text after the plug-in; status line reads '$STATUS'"; }
save_screenshot update-under-wine-detected
[ ! -s "$TRACE" ] || fail "requests were sent before the click: $(head -n 3 "$TRACE")"

# A window manager may still be settling the window when the first click
# comes; a click on the disabled button during the update changes nothing.
for _ in 1 2 3; do
    click_update "$w"
    d=$(wait_window "Update Complete" 40) && break
done
[ -n "$d" ] || { app_log; tail -n 5 "$TRACE" >&2; save_screenshot update-under-wine-failed; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Veltaro firmware successfully updated to version 2\.0\.2\. Switch the Veltaro off and on again to complete the Update\. Press OK to exit" 10 ||
    { save_screenshot update-under-wine-failed; fail "dialog text is '$DIALOG_TEXT'"; }
echo "dialog: $DIALOG_TEXT"

dismiss_dialog "$d"
wait_exit "$APP_PID" 30
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0)"; }

flash_holds_image || fail "the flash does not hold exactly the image"
unix_line_ends "$TRACE"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "erase and program requests differ from the expected sequence"
echo PASS
