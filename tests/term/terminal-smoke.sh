#!/bin/sh
# The terminal mode as a user or a script meets it, on the drop-in libusb and
# with no X server at all: an update with --yes writes the image and says
# exactly the expected lines (--plain's every tenth, --spoken's one line per
# phase), at the device's own speed, with --log's copy beside the log; without a terminal to ask on nothing changes,
# and the window program without a display says so in one line.
set -u
. "$VELTARO_SOURCE/tests/e2e/lib.sh"
use_work
unset DISPLAY WAYLAND_DISPLAY

# run_terminal SCENARIO ARGS...: runs the program in the terminal mode to its
# end, with stdin from $STDIN (default /dev/null), under $SETSID (setsid: in a
# session of its own, without a terminal) when set; its output in $WORK/out and
# $WORK/err, its exit status in EXIT_CODE.
run_terminal() {
    printf '%s\n' "$1" >"$WORK/scenario.txt"; shift
    rm -f "$TRACE" "$FLASH"/*
    LD_LIBRARY_PATH="$VELTARO_DROPIN${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    DFUSIM_SCENARIO="$WORK/scenario.txt" DFUSIM_TRACE="$TRACE" DFUSIM_OUT="$FLASH" XDG_STATE_HOME="$STATE_HOME" \
        ${SETSID:-} "$VELTARO_APP" "$@" <"${STDIN:-/dev/null}" >"$WORK/out" 2>"$WORK/err" &
    wait_exit $! 120
}

# tenths PHASE-TEXT: the lines of a phase in the lines style, every tenth of it.
tenths() { echo "$1"; for n in 10 20 30 40 50 60 70 80 90 100; do echo "$1 $n%"; done; }

# ---- an update with --yes: exit 0, the image in the flash, exactly these lines
run_terminal "timescale 0
device veltaro" --terminal --yes --plain
[ "$EXIT_CODE" = 0 ] || fail "--yes: exit status '$EXIT_CODE'; stderr: $(cat "$WORK/err")"
flash_holds_image || fail "--yes: the flash does not hold the image"
{
    echo "Looking for Veltaro ..."
    echo "Veltaro detected"
    echo "Initialising ..."; echo "Initialising ... 30%"; echo "Initialising ... 60%"; echo "Initialising ... 100%"
    tenths "Erasing ..."
    tenths "Programming ..."
    tenths "Tidying up ..."
    echo "Finished"
    echo "Update Complete"
    echo "Veltaro firmware successfully updated to version 2.0.2."
    echo "Switch the Veltaro off and on again to complete the Update."
} >"$WORK/expected"
diff "$WORK/expected" "$WORK/out" >&2 || fail "--plain: the output differs from the expected lines (above)"
[ ! -s "$WORK/err" ] || fail "--yes: stderr is not empty: $(cat "$WORK/err")"
[ -s "$STATE_HOME/veltaro-firmware-updater/last-update.log" ] || fail "--yes: no log of the update"

# ms_of ENTRY FILE: the time stamp (ms since the start) of the log's first line with ENTRY.
ms_of() { awk -v entry="$1" 'index($0, entry) && $2 == "ms" { print $1; exit }' "$2"; }

# At the device's own speed: at timescale 0 the device asks for no waits, so
# the update takes nothing like the window's pacing (a poll interval after
# each of its ~75 turns, and the tidy-up's second); the bounds leave a wide margin.
log=$STATE_HOME/veltaro-firmware-updater/last-update.log
begun=$(ms_of "phase Initialising" "$log") tidying=$(ms_of "phase TidyingUp" "$log") ended=$(ms_of "outcome:" "$log")
[ -n "$begun" ] && [ -n "$tidying" ] && [ -n "$ended" ] || fail "the log lacks its phases: $(cat "$log")"
[ $((ended - tidying)) -lt 500 ] || fail "the tidy-up took $((ended - tidying)) ms of its own in the terminal mode"
[ $((ended - begun)) -lt 2500 ] || fail "the update took $((ended - begun)) ms where the device asks for no waits"

# ---- --spoken: one line per phase and the outcome, no percentages (the
# same update as the --plain one above, whose every tenth it leaves out);
# --log keeps a copy of the same log under the name given
mkdir -m 700 "$WORK/bench"
run_terminal "timescale 0
device veltaro" --yes --spoken --log "$WORK/bench/run-1.log"
[ "$EXIT_CODE" = 0 ] || fail "--spoken: exit status '$EXIT_CODE'; stderr: $(cat "$WORK/err")"
flash_holds_image || fail "--spoken: the flash does not hold the image"
{
    echo "Looking for Veltaro ..."
    echo "Veltaro detected"
    echo "Initialising ..."
    echo "Erasing ..."
    echo "Programming ..."
    echo "Tidying up ..."
    echo "Finished"
    echo "Update Complete"
    echo "Veltaro firmware successfully updated to version 2.0.2."
    echo "Switch the Veltaro off and on again to complete the Update."
    echo "A copy of the log: $WORK/bench/run-1.log"
} >"$WORK/expected"
diff "$WORK/expected" "$WORK/out" >&2 || fail "--spoken: the output differs from the expected lines (above)"
[ ! -s "$WORK/err" ] || fail "--spoken: stderr is not empty: $(cat "$WORK/err")"
cmp -s "$log" "$WORK/bench/run-1.log" || fail "--log: the copy differs from the usual log"
[ "$(stat -c %a "$WORK/bench/run-1.log")" = 600 ] || fail "--log: the copy is not the user's alone"
[ "$(ls -A "$WORK/bench")" = run-1.log ] || fail "--log: left in its folder: $(ls -A "$WORK/bench")"

# A folder others may write in: the update is done, the copy is not written, and that is said.
mkdir -m 1777 "$WORK/shared"
run_terminal "timescale 0
device veltaro" --yes --spoken --log "$WORK/shared/run-2.log"
[ "$EXIT_CODE" = 0 ] || fail "--log in a shared folder: exit status '$EXIT_CODE'"
[ "$(tail -n 1 "$WORK/out")" = "No copy of the log was written to $WORK/shared/run-2.log: others may write in $WORK/shared." ] ||
    fail "--log in a shared folder: the last line reads '$(tail -n 1 "$WORK/out")'"
[ -z "$(ls -A "$WORK/shared")" ] || fail "--log in a shared folder: written there: $(ls -A "$WORK/shared")"

# ---- no terminal to ask on (no controlling terminal: setsid), no --yes:
# exit 5 at once, said why, no question, no search
SETSID=setsid run_terminal "timescale 0
device veltaro" --terminal
[ "$EXIT_CODE" = 5 ] || fail "no terminal: exit status '$EXIT_CODE'"
[ "$(cat "$WORK/err")" = "No terminal to ask on: nothing was changed. Give --yes to update without asking." ] ||
    fail "no terminal: stderr reads '$(cat "$WORK/err")'"
[ ! -s "$WORK/out" ] || fail "no terminal: standard output is not empty: $(cat "$WORK/out")"
! grep -q "DNLOAD" "$TRACE" 2>/dev/null || fail "no terminal: something was downloaded: $(grep -m1 DNLOAD "$TRACE")"

# ---- the window without a display, and with one that does not answer
for display in "" ":97"; do
    DISPLAY=$display "$VELTARO_APP" >"$WORK/out" 2>"$WORK/err" </dev/null &
    wait_exit $! 30
    [ "$EXIT_CODE" = 1 ] || fail "DISPLAY='$display': exit status '$EXIT_CODE'"
    [ "$(cat "$WORK/err")" = "veltaro-firmware-updater: no display to open the window on; to update from this terminal, run: veltaro-firmware-updater --terminal" ] ||
        fail "DISPLAY='$display': stderr reads '$(cat "$WORK/err")'"
    [ ! -s "$WORK/out" ] || fail "DISPLAY='$display': stdout is not empty"
done
echo PASS
