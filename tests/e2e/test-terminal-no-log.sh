#!/bin/sh
# A failed update from the terminal whose log cannot be written never names a
# log file: the folder holds the previous update's log ("Update Complete"), or
# nothing, and standard error says instead that no log was written and why.
# Each case ends with exit status 1 and the failure's own lines before it.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
FOLDER=$STATE_HOME/veltaro-firmware-updater
SCENARIO="timescale 0
device veltaro
fault veltaro Unplug request=Block n=3"

# no_log_reported CASE WHY: the failure's lines, then that no log was written, and why.
no_log_reported() {
    exits_with 1 "$1"
    lines_are "$ERR" "$1: standard error" \
        "Update Failed" \
        "Guru meditation 0x420." \
        "What to do: Check the cable, put the Veltaro back into its boot loader and run the updater again." \
        "No log was written: $2."
}

# A log folder others may write in, holding the previous update's log.
mkdir -p -m 700 "$FOLDER"
echo "outcome: Update Complete (in TidyingUp): the update before" >"$FOLDER/last-update.log"
chmod 777 "$FOLDER"
run_terminal 60 "$SCENARIO" --terminal --yes --plain
no_log_reported "a folder others may write in" "others may write in $FOLDER"
[ "$(cat "$FOLDER/last-update.log")" = "outcome: Update Complete (in TidyingUp): the update before" ] ||
    fail "the previous log was changed: $(tail -n 1 "$FOLDER/last-update.log")"
echo "a folder others may write in: said so"

# A second name of another file where the log goes.
chmod 700 "$FOLDER"
rm -f "$FOLDER/last-update.log"
echo "not the log's" >"$WORK/elsewhere.txt"
ln "$WORK/elsewhere.txt" "$FOLDER/last-update.log"
run_terminal 60 "$SCENARIO" --terminal --yes --plain
no_log_reported "a hard link" "$FOLDER/last-update.log is not a plain file of its own"
[ "$(cat "$WORK/elsewhere.txt")" = "not the log's" ] || fail "a hard link was written through"
echo "a hard link: said so"

# No folder can be made: a file stands where the state folder would go.
rm -rf "$STATE_HOME"
echo "not a folder" >"$STATE_HOME"
run_terminal 60 "$SCENARIO" --terminal --yes --plain
no_log_reported "a file where the folder goes" "$FOLDER is below something that is not a folder"
echo "no folder: said so"
echo PASS
