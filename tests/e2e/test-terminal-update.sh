#!/bin/sh
# A whole update from the terminal, with no display and output to a file:
# `--terminal --yes` updates the one instrument without asking, writes one
# plain line per event (no escape sequences, nothing rewritten), ends with
# "Update Complete" and the success text and exit status 0; the flash holds
# exactly the image, written by the whole erase and program sequence, and the
# log of the update is written as the window's is.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"

run_terminal 60 "timescale 0
device veltaro" --terminal --yes
exits_with 0 "a complete update"
no_escapes "$OUT" "standard output"
[ ! -s "$ERR" ] || fail "a complete update wrote to standard error"

# Every line, in order: the search, the instrument found, each phase as it
# begins with each tenth of it once, and the outcome.
tenths() { for n in 10 20 30 40 50 60 70 80 90 100; do echo "$1 $n%"; done; }
{
    echo "Looking for Veltaro ..."
    echo "Veltaro detected"
    echo "Initialising ..."
    tenths "Initialising ..." | grep -E ' (30|60|100)%$'
    echo "Erasing ..."
    tenths "Erasing ..."
    echo "Programming ..."
    tenths "Programming ..."
    echo "Tidying up ..."
    tenths "Tidying up ..."
    echo "Finished"
    echo "Update Complete"
    echo "Veltaro firmware successfully updated to version 2.0.2."
    echo "Switch the Veltaro off and on again to complete the Update."
} >"$WORK/want-out.txt"
diff "$WORK/want-out.txt" "$OUT" >&2 || fail "standard output differs from the lines above (- wanted, + written)"

flash_holds_image || fail "the flash does not hold exactly the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "erase and program requests differ from the expected sequence"
tail -n 2 "$TRACE" | sed 's/^[^ ]* //' >"$WORK/got-close.txt"
printf '%s\n' "RELEASE interface=0 -> 0" "CLOSE" >"$WORK/want-close.txt"
diff "$WORK/want-close.txt" "$WORK/got-close.txt" >&2 || fail "the program does not end by releasing and closing the device"

LOG=$(update_log)
[ -f "$LOG" ] || fail "no log at $LOG: $(ls -R "$STATE_HOME" 2>&1)"
grep -qx "program: Veltaro Firmware Updater 2.0.3" "$LOG" || fail "the log does not name the program's version: $(head -n 12 "$LOG")"
tail -n 1 "$LOG" | grep -q " ms  outcome: Update Complete (in TidyingUp): Veltaro firmware successfully updated to version 2.0.2" ||
    fail "the log ends '$(tail -n 1 "$LOG")'"
grep -o 'DNLOAD wValue=[0-9]* len=[0-9]*' "$LOG" >"$WORK/log-dnload.txt"
sed -n 's/^[^ ]* \(DNLOAD wValue=[0-9]*\) wIndex=[0-9]* \(len=[0-9]*\).*/\1 \2/p' "$TRACE" >"$WORK/trace-dnload.txt"
diff "$WORK/trace-dnload.txt" "$WORK/log-dnload.txt" >&2 || fail "the log's downloads differ from what the instrument received"
echo PASS
