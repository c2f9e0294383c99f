#!/bin/sh
# A log folder whose writes hang (a home folder on a network or FUSE file
# system that stopped answering; here a FUSE file system that never answers,
# hung-folder.py): the update completes, "Update Complete" shows and OK
# ends the program with exit code 0; and a close in the middle of the update
# ends it promptly, with the instrument released.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox
FOLDER=$STATE_HOME/veltaro-firmware-updater

# hang_the_log_folder: a fresh state folder whose next write hangs; the test
# is skipped where no file system can be mounted (not root).
HUNG_PID=
hang_the_log_folder() {
    release_the_log_folder
    rm -rf "$STATE_HOME"
    mkdir -p -m 700 "$FOLDER"
    rm -f "$WORK/mounted"
    python3 "$(dirname "$0")/hung-folder.py" "$FOLDER" "$WORK/mounted" &
    HUNG_PID=$!
    within 10 test -s "$WORK/mounted" || {
        wait "$HUNG_PID"; [ $? = 77 ] && { echo "SKIP: mounting a hung file system needs root"; HUNG_PID=; exit 77; }
        fail "the hung file system was not mounted"
    }
}
# release_the_log_folder: the hung file system goes, the folder as it was is back.
release_the_log_folder() {
    [ -n "$HUNG_PID" ] || return 0
    kill "$HUNG_PID" 2>/dev/null; wait "$HUNG_PID" 2>/dev/null; HUNG_PID=
}
# It goes before lib.sh's clean-up, which waits for every child.
trap 'release_the_log_folder; cleanup_x' EXIT

# ended PID: our child PID has ended (gone, or a zombie waiting for wait_exit).
ended() { ! running "$1" || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# The whole update, instantly flashed, to its dialog and OK.
hang_the_log_folder
start_app "timescale 0
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "no detected text; status line reads '$STATUS'"
start_update "$w" || fail "the click did not start the update; status line reads '$STATUS'"
DIALOG=$(wait_window "Update Complete" 60) || { app_log; stacks "$APP_PID"; fail "no 'Update Complete' dialog with the log folder hung"; }
wait_dialog_text "$DIALOG" "Veltaro firmware successfully updated to version 2\.0\.2\." 10 || fail "dialog text is '$DIALOG_TEXT'"
dismiss_dialog "$DIALOG"
wait_exit "$APP_PID" 10 5
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
release_the_log_folder
[ -z "$(ls -A "$FOLDER")" ] || fail "something was written past the hung file system: $(ls -lA "$FOLDER")"
flash_holds_image || fail "the flash does not hold exactly the image"
echo "complete: exit 0 after OK"

# A close while programming at the flash's own pace.
hang_the_log_folder
start_app "timescale 1
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "close: no main window"; }
wait_status "$w" "^Veltaro detected" 15 || fail "close: status line reads '$STATUS'"
start_update "$w" || fail "close: the click did not start the update; status line reads '$STATUS'"
within 20 blocks_written 3 || { app_log; stacks "$APP_PID"; fail "close: no blocks written with the log folder hung"; }
final_dialog_up && fail "close: the update ended before the close"
t0=$(centiseconds)
close_window "$w"
within 5 ended "$APP_PID" || echo "close: still running 5 s after the close"
wait_exit "$APP_PID" 10 5; t1=$(centiseconds)
[ "$EXIT_CODE" = 0 ] || { app_log; fail "close: exit status '$EXIT_CODE' (want 0 within 10 s)"; }
[ $(( t1 - t0 )) -le 500 ] || fail "close: the program took $(( (t1 - t0) * 10 )) ms to end (want 5 s at most)"
tail -n 1 "$TRACE" | grep -q "CLOSE$" || fail "close: device not closed: $(tail -n 1 "$TRACE")"
echo "close: exit 0 after $(( (t1 - t0) * 10 )) ms"
echo PASS
