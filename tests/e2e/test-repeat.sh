#!/bin/sh
# Twenty updates in a row, with and without a window manager: each one ends
# by itself with exit code 0 once its final dialog is dismissed.
set -u
. "$(dirname "$0")/lib.sh"
RUNS=${VELTARO_REPEAT_RUNS:-20}

for wm in ${VELTARO_REPEAT_WMS:-none openbox}; do
    start_x "$wm"
    ends=
    for run in $(seq "$RUNS"); do
        start_app "timescale 0
device veltaro"
        w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "$wm run $run: no main window"; }
        wait_status "$w" "^Veltaro detected" 15 || fail "$wm run $run: status line reads '$STATUS'"
        start_update "$w" || fail "$wm run $run: the click did not start the update; status line reads '$STATUS'"
        d=$(wait_window "Update Complete" 60) || { app_log; echo "status line: $(status_text "$w")" >&2
            tail -n 3 "$TRACE" >&2; xdotool search --name . getwindowname %@ >&2; stacks "$APP_PID"
            fail "$wm run $run: no 'Update Complete' dialog"; }
        within 10 ready_for_keys "$d" || fail "$wm run $run: the final dialog does not take the keyboard focus"
        dismiss_dialog "$d"
        t0=$(date +%s%N); wait_exit "$APP_PID" 10; t1=$(date +%s%N)
        [ "$EXIT_CODE" = 0 ] || { app_log; fail "$wm run $run: exit status '$EXIT_CODE' after OK (want 0 within 10 s)"; }
        ends="$ends $(( (t1 - t0) / 1000000 ))"
    done
    echo "$wm: $RUNS runs ended by themselves; ms from OK to exit:$ends"
    stop_x
done
echo PASS
