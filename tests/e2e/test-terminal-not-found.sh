#!/bin/sh
# --wait bounds the search: with no instrument, or with two (the search rule
# wants exactly one), the program gives up after that many seconds with exit
# status 3 and says what to do, having opened no device. With two, it first
# says that several are attached, once, as the window does, and ends saying
# that several are attached, not that none was found.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"

# gave_up WHAT LAST-LINE: exit 3's one line on standard error, no device opened.
gave_up() {
    lines_are "$ERR" "$1: standard error" "$2"
    ! grep -q OPEN "$TRACE" 2>/dev/null || fail "$1: a device was opened: $(head -n 1 "$TRACE")"
}

# No instrument at all: it would come only when the test asked for it, which
# it never does.
run_terminal 30 "timescale 0
device veltaro attach=later
attach veltaro when=events/plug" --terminal --yes --wait 1 --plain
exits_with 3 "no instrument"
lines_are "$OUT" "no instrument: standard output" "Looking for Veltaro ..."
gave_up "no instrument" \
    "No Veltaro found within 1 seconds. Put the Veltaro into its boot loader, connect it (only it) and run the updater again."

run_terminal 30 "timescale 0
device veltaro
device spare serial=FFFFFFFEFFFE" --terminal --yes --wait 2
exits_with 3 "two instruments"
lines_are "$OUT" "two instruments: standard output" "Looking for Veltaro ..." "Several Veltaros attached - remove all but one"
gave_up "two instruments" \
    "Several Veltaros are attached: connect only the one to update, in its boot loader, and run the updater again."
echo PASS
