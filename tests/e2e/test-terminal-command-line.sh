#!/bin/sh
# The command line and the display. Wrong arguments: one line saying what is
# wrong and a hint at --help on standard error, nothing on standard output, no
# device opened, exit status 2. --help names every option and exit status,
# --version the program's and the firmware's versions, both with exit status
# 0. With no display (none set, or one that cannot be reached), the window
# program says so in one line naming the terminal mode and exits with 1, and
# the terminal mode works.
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
for status in 0 1 2 3 4 130; do
    grep -Eq "(^|[^0-9])$status([^0-9]|$)" "$OUT" || fail "--help does not name exit status $status"
done
! requests_sent || fail "--help used a device"

run_terminal 20 "$SCENARIO" --version
exits_with 0 "--version"
lines_are "$OUT" "--version's standard output" "Veltaro Firmware Updater 2.0.3 (firmware 2.0.2)"
[ ! -s "$ERR" ] || fail "--version wrote to standard error"

# The window program with no display to open it on. An X display that
# cannot be reached: a free display number, with no server behind it.
NO_WINDOW="veltaro-firmware-updater: no display to open the window on; to update from this terminal, run: veltaro-firmware-updater --terminal"
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$(( n + 1 )); done
# show_window WHAT: the window program, started as set up, ends with the one
# line and exit status 1, having used no device.
show_window() {
    run_terminal 30 "$SCENARIO"
    exits_with 1 "the window with $1"
    lines_are "$ERR" "the window with $1: standard error" "$NO_WINDOW"
    ! requests_sent || fail "the window with $1 used a device"
}
show_window "DISPLAY unset"
APP_DISPLAY='' show_window "DISPLAY empty"
APP_DISPLAY=:$n show_window "DISPLAY=:$n (no server)"
unset APP_DISPLAY

# The terminal mode with no display at all.
run_terminal 60 "$SCENARIO" --terminal --yes --plain
exits_with 0 "the terminal mode with no display"
flash_holds_image || fail "the terminal mode with no display: the flash does not hold exactly the image"
echo PASS
