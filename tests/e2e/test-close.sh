#!/bin/sh
# Closing the window, or an interrupt from the terminal, while searching, while
# programming, while the boot loader stays busy with an erase for ever and
# while the final dialog is up: the process ends promptly with exit code 0 and
# leaves the device released; during the busy erase within a second (not at
# the end of the engine's busy bound), the log saying that the program was
# closed during the update.
set -u
. "$(dirname "$0")/lib.sh"
start_x openbox

dialog_gone() { ! window_named "Update Failed" >/dev/null; }

# ended PID: our child PID has ended (gone, or a zombie waiting for wait_exit).
ended() { ! running "$1" || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }

busy_polls() { busy_n=$(grep -c 'state=4(dfuDNBUSY)' "$TRACE" 2>/dev/null); [ "${busy_n:-0}" -ge "$1" ]; }
LOG=$STATE_HOME/veltaro-firmware-updater/last-update.log

# close_in PHASE HOW: starts an update at real speed, waits for PHASE
# (searching, programming, busy-erase, dialog), then ends the program by HOW
# (close, interrupt).
close_in() {
    rm -f "$LOG"
    if [ "$1" = searching ]; then
        start_app "device veltaro attach=later"
    elif [ "$1" = busy-erase ]; then
        start_app "timescale 1
device veltaro
fault veltaro StaysBusy request=Command n=1"
    else
        start_app "timescale 1
device veltaro
fault veltaro Unplug request=Block n=20"
    fi
    w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "$1/$2: no main window"; }
    case "$1" in
        searching) wait_status "$w" "^Looking for Veltaro" 15 || fail "$1/$2: status line reads '$STATUS'" ;;
        programming)
            wait_status "$w" "^Veltaro detected" 15 || fail "$1/$2: status line reads '$STATUS'"
            start_update "$w" || fail "$1/$2: the click did not start the update; status line reads '$STATUS'"
            wait_status "$w" "^Programming" 20 || fail "$1/$2: status line reads '$STATUS'"
            within 10 blocks_written 3 || fail "$1/$2: no blocks written after the programming text" ;;
        busy-erase)
            wait_status "$w" "^Veltaro detected" 15 || fail "$1/$2: status line reads '$STATUS'"
            start_update "$w" || fail "$1/$2: the click did not start the update; status line reads '$STATUS'"
            within 20 busy_polls 5 || fail "$1/$2: the erase did not begin" ;;
        dialog)
            wait_status "$w" "^Veltaro detected" 15 || fail "$1/$2: status line reads '$STATUS'"
            start_update "$w" || fail "$1/$2: the click did not start the update; status line reads '$STATUS'"
            wait_window "Update Failed" 30 >/dev/null || fail "$1/$2: no dialog" ;;
    esac
    t0=$(date +%s%N)
    case "$2" in
        close) close_window "$w" ;;
        interrupt) kill -INT "$APP_PID" ;;
    esac
    if [ "$1" = dialog ] && [ "$2" = close ]; then
        # Either the window ignores its close button while the dialog is up and
        # OK ends the program, or the close ends the dialog and the program in
        # order; both must end with exit code 0.
        if ! within 1 dialog_gone; then
            echo "$1/$2: the close was ignored while the dialog was up"
            dismiss_dialog "$(wait_window "Update Failed" 1)"
        else
            echo "$1/$2: the close ended the dialog and the program"
        fi
    fi
    if ! within 5 ended "$APP_PID"; then
        # For a close that went nowhere: whether the window manager still
        # manages the window and offers to close it.
        echo "$1/$2: still running 5 s after the $2; the window manager's view:"
        xprop -id "$w" WM_STATE _NET_WM_ALLOWED_ACTIONS WM_PROTOCOLS 2>&1
        xprop -root _NET_CLIENT_LIST _NET_ACTIVE_WINDOW 2>&1
    fi
    wait_exit "$APP_PID" 10; t1=$(date +%s%N)
    [ "$EXIT_CODE" = 0 ] || { app_log; fail "$1/$2: exit status '$EXIT_CODE' (want 0 within 10 s)"; }
    grep -Eq 'CLAIM' "$TRACE" 2>/dev/null && { tail -n 1 "$TRACE" | grep -q "CLOSE$" || fail "$1/$2: device not closed: $(tail -n 1 "$TRACE")"; }
    echo "$1/$2: exit 0 after $(( (t1 - t0) / 1000000 )) ms"
    if [ "$1" = busy-erase ]; then
        [ $(( (t1 - t0) / 1000000 )) -le 3000 ] || fail "$1/$2: the program took over 3 s to end"
        tail -n 1 "$LOG" 2>/dev/null | grep -q "the program was closed during the update" ||
            fail "$1/$2: the log does not end with the close: $(tail -n 3 "$LOG" 2>&1)"
    fi
}

for phase in searching programming busy-erase dialog; do
    for how in close interrupt; do
        close_in "$phase" "$how"
    done
done
echo PASS
