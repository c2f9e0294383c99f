#!/bin/sh
# The command line and the display. Wrong arguments: one line saying what is
# wrong and a hint at --help on standard error, nothing on standard output, no
# device opened, exit status 2. --help names every option and exit status,
# --version the program's and the firmware's versions, both with exit status
# 0. (The window program without a display: tests/term/terminal-smoke.sh.)
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
SCENARIO="timescale 0
device veltaro"

# wrong ARG...: the arguments are refused.
wrong() {
    run_terminal 20 "$SCENARIO" "$@"
    exits_with 2 "arguments '$*'"
    [ "$(wc -l <"$ERR")" -eq 2 ] || fail "arguments '$*': standard error is not two lines"
    head -n 1 "$ERR" | grep -Eq "^veltaro-firmware-updater: .+" || fail "arguments '$*': the first line does not say what is wrong"
    sed -n 2p "$ERR" | grep -qx "Try 'veltaro-firmware-updater --help'." || fail "arguments '$*': no hint at --help"
    [ ! -s "$OUT" ] || fail "arguments '$*': standard output is not empty"
    ! requests_sent || fail "arguments '$*': a device was used: $(head -n 1 "$TRACE")"
}
wrong --bogus
wrong --terminal --bogus
wrong --terminal --wait
wrong --wait abc
wrong --wait -1
wrong --wait 1.5
wrong --wait 86401
wrong --wait ""
wrong --terminal now
wrong --yes --plain extra

run_terminal 20 "$SCENARIO" --help
exits_with 0 "--help"
[ ! -s "$ERR" ] || fail "--help wrote to standard error"
for word in --terminal --plain --yes --wait --help --version; do
    grep -q -- "$word" "$OUT" || fail "--help does not name $word"
done
for status in 0 1 2 3 4 5 130; do
    grep -Eq "(^|[^0-9])$status([^0-9]|$)" "$OUT" || fail "--help does not name exit status $status"
done
! requests_sent || fail "--help used a device"

run_terminal 20 "$SCENARIO" --version
exits_with 0 "--version"
lines_are "$OUT" "--version's standard output" "Veltaro Firmware Updater 2.0.3 (firmware 2.0.2)"
[ ! -s "$ERR" ] || fail "--version wrote to standard error"

echo PASS
