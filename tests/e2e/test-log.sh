#!/bin/sh
# The log of the last update: after a completed update it is in the state
# folder, from the program's version to the outcome, before the final dialog
# is dismissed; with a state folder that cannot be made (a file stands in its
# place) the update completes all the same and nothing else is shown.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
LOG=$STATE_HOME/veltaro-firmware-updater/last-update.log

# update_completes: one update on a fresh simulated instrument, up to the
# "Update Complete" dialog, which it leaves open in $DIALOG.
update_completes() {
    start_app "timescale 0
device veltaro"
    w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
    wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
    start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
    DIALOG=$(wait_window "Update Complete" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
}

# ends_after_ok: OK on the dialog ends the program with exit code 0.
ends_after_ok() {
    dismiss_dialog "$DIALOG"
    wait_exit "$APP_PID" 10
    [ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
}

# A writable state folder that does not exist yet.
update_completes
[ -f "$LOG" ] || fail "no log at $LOG while the final dialog is open: $(ls -R "$STATE_HOME" 2>&1)"
head -n 1 "$LOG" | grep -qx "Veltaro Firmware Updater: the last update" || fail "the log starts '$(head -n 1 "$LOG")'"
grep -qx "program: Veltaro Firmware Updater 2.0.3" "$LOG" || fail "the log does not name the program's version: $(head -n 12 "$LOG")"
grep -q "^device: USB 0483:df11 " "$LOG" || fail "the log does not name the instrument: $(head -n 12 "$LOG")"
tail -n 1 "$LOG" | grep -q " ms  outcome: Update Complete (in TidyingUp): Veltaro firmware successfully updated to version 2.0.2" ||
    fail "the log ends '$(tail -n 1 "$LOG")'"
# Every erase and block the instrument received is in the log, in order.
grep -o 'DNLOAD wValue=[0-9]* len=[0-9]*' "$LOG" >"$WORK/log-dnload.txt"
sed -n 's/^[^ ]* \(DNLOAD wValue=[0-9]*\) wIndex=[0-9]* \(len=[0-9]*\).*/\1 \2/p' "$TRACE" >"$WORK/trace-dnload.txt"
[ -s "$WORK/trace-dnload.txt" ] || fail "no downloads in the transcript"
diff "$WORK/trace-dnload.txt" "$WORK/log-dnload.txt" >&2 || fail "the log's downloads differ from what the instrument received"
ends_after_ok
echo "log: $(wc -c <"$LOG") bytes, $(wc -l <"$LOG") lines"

# A file where the state folder would go: the update is the same, without a log.
rm -rf "$STATE_HOME"
printf 'not a folder\n' >"$STATE_HOME"
update_completes
wait_dialog_text "$DIALOG" "Veltaro firmware successfully updated to version 2\.0\.2\." 10 || fail "dialog text is '$DIALOG_TEXT'"
ends_after_ok
[ "$(cat "$STATE_HOME")" = "not a folder" ] || fail "the file in the folder's place was changed"
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
