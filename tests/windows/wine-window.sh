#!/bin/bash
# Under Wine the Windows program opens its window titled "Veltaro Firmware
# Updater" with the panel in a 400 x 200 client area and a close button only,
# the status line reads "Looking for Veltaro ... " while nothing is attached,
# the window goes on repainting after its first paint (the indeterminate
# progress bar moves), and closing the window through the window manager ends
# the process with exit code 0, every time.
set -u
. "$(dirname "$0")/wine-lib.sh"
start_x openbox

for run in 1 2 3; do
    start_wine_app
    w=$(wait_window "Veltaro Firmware Updater" 60) || { app_log; fail "run $run: no window titled 'Veltaro Firmware Updater'"; }
    for _ in $(seq 60); do
        set -- $(geometry "$w")
        [ "$3 $4" = "400 200" ] && break
        sleep 0.05
    done
    [ "$3 $4" = "400 200" ] || fail "run $run: client area is $3 x $4, not 400 x 200"
    # Close button only, not resizable: Wine passes the window's style on as
    # motif functions (move 0x4 | close 0x20), as the Linux program asks.
    xprop -id "$w" _MOTIF_WM_HINTS | grep -q '= 0x3, 0x24,' ||
        fail "run $run: window functions are $(xprop -id "$w" _MOTIF_WM_HINTS), want move and close only"
    actions=$(xprop -id "$w" _NET_WM_ALLOWED_ACTIONS)
    case "$actions" in *RESIZE*|*MAXIMIZE*) fail "run $run: window manager offers resize or maximise: $actions" ;; esac
    wait_status "$w" '^Looking for Veltaro \.\.\.$' 20 ||
        { save_screenshot window-under-wine-failed; fail "run $run: status line reads '$STATUS'"; }
    progress_bar_moves "$w" || { save_screenshot window-under-wine-failed; fail "run $run: the progress bar stands still: the window is not repainted"; }
    [ "$run" = 1 ] && save_screenshot window-under-wine
    close_window "$w"
    wait_exit "$APP_PID" 30
    [ "$EXIT_CODE" = 0 ] || { app_log; fail "run $run: after closing, exit status '$EXIT_CODE' (want 0)"; }
    echo "run $run: status '$STATUS', exit 0"
done
echo PASS
