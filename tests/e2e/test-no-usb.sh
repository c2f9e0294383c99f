#!/bin/sh
# When USB cannot be started, the status line says so in plain words instead
# of searching, the button stays disabled, and closing the window ends the
# program with exit code 0.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
start_app "fault bus InitFails error=NO_MEM
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^USB could not be started on this computer" 15 || fail "status line reads '$STATUS'"
click_update "$w"
within 0.5 requests_sent && fail "requests reached the device: $(head -n 1 "$TRACE")"
wait_status "$w" "^USB could not be started" 1 || fail "after a click the status line reads '$STATUS'"
[ ! -s "$TRACE" ] || fail "requests reached the device: $(head -n 1 "$TRACE")"
close_window "$w"
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after closing (want 0 within 10 s)"; }
echo PASS
