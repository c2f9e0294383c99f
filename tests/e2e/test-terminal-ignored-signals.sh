#!/bin/sh
# Signals the owner had ignored when the program started stay ignored: an
# update started with nohup from a script's background job (SIGHUP ignored by
# nohup, SIGINT by the shell) is not stopped by a hang-up mid-erase nor by an
# interrupt mid-programming: it completes (exit 0) and the flash holds the
# image. The real part's pace, so that the update lasts long enough.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
OUT=$WORK/out.txt ERR=$WORK/err.txt

terminal_script "timescale 1
device veltaro profile=f1"
(trap '' INT; exec nohup sh "$WORK/terminal.sh" --terminal --yes --plain) </dev/null >"$OUT" 2>"$ERR" &
APP_PID=$!
within 30 said "$OUT" '^Erasing \.\.\.$' || fail "the update did not reach Erasing within 30 s"
kill -HUP "$APP_PID"
within 60 said "$OUT" '^Programming \.\.\.$' || fail "the update did not go on to Programming after a hang-up mid-erase"
within 10 blocks_written 3 || fail "no blocks written after the programming text"
kill -INT "$APP_PID"
wait_exit "$APP_PID" 120
exits_with 0 "a hang-up mid-erase and an interrupt mid-programming, both ignored"
! said "$ERR" 'Interrupted' || fail "the program says it was interrupted: $(cat "$ERR")"
said "$OUT" '^Update Complete$' || fail "no 'Update Complete'"
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
