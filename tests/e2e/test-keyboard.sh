#!/bin/sh
# An update made with the keyboard alone: with the instrument detected, the
# window's keyboard focus is on the panel; Tab moves it to "Update", which
# then shows the focus outline, and Space starts the update. Return answers
# the "Update Complete" dialog and the program ends with exit code 0. A
# button that got the focus from the mouse shows no outline.
# VELTARO_FOCUS_SHOTS=DIR keeps screenshots of the outline after Tab, of the
# button focused by the mouse, and of the panel after a mouse click.
set -u
. "$(dirname "$0")/lib.sh"
SHOTS=${VELTARO_FOCUS_SHOTS:-}
start_x openbox
start_app "timescale 0
device veltaro"
w=$(wait_window "Veltaro Firmware Updater" 15) || { app_log; fail "no main window"; }
wait_status "$w" "^Veltaro detected - click Update to start" 15 || fail "no detected text; status line reads '$STATUS'"
focus_outline "$w" && fail "a focus outline is drawn before any key was pressed"

# The mouse takes the focus to the button without clicking it (pressed on it,
# released off it): no outline, no update.
xdotool mousemove --window "$w" 200 177 mousedown 1 mousemove --window "$w" 200 60 mouseup 1
within 0.5 focus_outline "$w" && fail "the focus outline is drawn after the mouse gave the focus"
shot "$w" "${SHOTS:+$SHOTS/focus-mouse-pressed.png}"
no_update_started "$w" "^Veltaro detected" || fail "pressing the mouse off the button started an update; status line reads '$STATUS'"

# Back to the panel, then to the button again, from the keyboard.
press "$w" shift+Tab
focus_outline "$w" && fail "the focus outline stays on the button after Shift+Tab"
press "$w" Tab
within 3 focus_outline "$w" || fail "no focus outline on 'Update' after Tab (ring pixel $(pixel "$w" 200 166))"
shot "$w" "${SHOTS:+$SHOTS/focus-keyboard.png}"
no_update_started "$w" "^Veltaro detected" || fail "Tab alone started an update"

press "$w" space
wait_status "$w" "^(Initialising|Erasing|Programming|Tidying|Finished)" 10 ||
    xdotool search --onlyvisible --name '^Update Complete$' >/dev/null || fail "Space on 'Update' did not start the update; status line reads '$STATUS'"
d=$(wait_window "Update Complete" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "no 'Update Complete' dialog"; }
wait_dialog_text "$d" "Press OK to exit" 10 || fail "the final dialog shows no text; read '$DIALOG_TEXT'"
wait_focus "$d" 10 || fail "the final dialog does not have the keyboard focus"
press "$d" Return
wait_exit "$APP_PID" 10
[ "$EXIT_CODE" = 0 ] || { app_log; fail "exit status '$EXIT_CODE' after Return on the dialog (want 0 within 10 s)"; }
flash_holds_image || fail "the flash does not hold exactly the image"

# The same window after a real mouse click on "Update": no outline.
if [ -n "$SHOTS" ]; then
    start_app "timescale 0
device veltaro"
    w=$(wait_window "Veltaro Firmware Updater" 15) || fail "no main window for the mouse screenshot"
    wait_status "$w" "^Veltaro detected" 15 || fail "no detected text for the mouse screenshot"
    click_update "$w"
    within 0.5 focus_outline "$w" && fail "a focus outline after a mouse click"
    shot "$w" "$SHOTS/focus-mouse.png"
    d=$(wait_window "Update Complete" 60) || fail "no dialog after the mouse click"
    wait_dialog_text "$d" "Press OK to exit" 10 || fail "the final dialog shows no text; read '$DIALOG_TEXT'"
    wait_focus "$d" 10 && press "$d" Return
    wait_exit "$APP_PID" 10
    [ "$EXIT_CODE" = 0 ] || fail "exit status '$EXIT_CODE' after the mouse screenshot's update"
fi
echo PASS
