#!/bin/sh
# Interrupting the terminal mode. Ctrl+C typed while programming (the flash's
# real timings, so that the update lasts long enough): the update stops
# between two steps or at the next wait of one, the instrument is released and closed, standard error
# says "Stopping ...", "Interrupted.", that the firmware may already be erased
# and where the log is, the log records the interruption, and the exit status
# is 130; a second run then completes. Ctrl+C while the boot loader stays busy
# erasing: the same, within a second. A termination signal while searching, and a
# hang-up (the SSH session dropped) at the question, end the program at once
# with "Interrupted." and exit status 130, no device opened and nothing erased.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
OUT=$WORK/out.txt ERR=$WORK/err.txt
KEPT=$WORK/veltaro.flash
SIZE=$(stat -c %s "$IMAGE")

# Ctrl+C in a terminal of its own (tmux): the terminal sends SIGINT to the
# program, as it does for a user at the keyboard. Output goes to files.
start_in_tmux "timescale 1
device veltaro profile=f1
flash veltaro $KEPT" "--terminal --yes --plain >'$OUT' 2>'$ERR'"
within 30 said "$OUT" '^Programming \.\.\.$' || fail "Ctrl+C: the update did not reach Programming within 30 s"
within 10 blocks_written 3 || fail "Ctrl+C: no blocks written after the programming text"
type_keys C-c
within 10 pane_ended || { pane_program; fail "Ctrl+C: the program was still running 10 s after Ctrl+C"; }
exits_with 130 "Ctrl+C while programming"
lines_are "$ERR" "Ctrl+C while programming: standard error" \
    "Stopping ..." \
    "Interrupted." \
    "The Veltaro's firmware may already be erased: put it back into its boot loader and run the updater again to finish the update." \
    "The log of this update: $(update_log)"
! said "$OUT" '^Update (Complete|Failed)$' || fail "Ctrl+C: an outcome was reported as well"
tail -n 2 "$TRACE" | sed 's/^[^ ]* //' >"$WORK/got-close.txt"
printf '%s\n' "RELEASE interface=0 -> 0" "CLOSE" >"$WORK/want-close.txt"
diff "$WORK/want-close.txt" "$WORK/got-close.txt" >&2 || fail "Ctrl+C: the instrument was not released and closed last"
# Stopped between two steps (after the read-back's abort) or at a wait of a
# step (after a status reply): never between a request and the status that
# answers it.
last=$(tail -n 3 "$TRACE" | head -n 1 | sed 's/^[^ ]* \([A-Z]*\) .*/\1/')
case $last in
    ABORT | GETSTATUS) ;;
    *) fail "Ctrl+C: the update stopped right after a $last request: $(tail -n 6 "$TRACE")" ;;
esac
! cmp -s -n "$SIZE" "$KEPT" "$IMAGE" || fail "Ctrl+C: the whole image was written all the same"
tail -n 3 "$(update_log)" | grep -qi "interrupt" || fail "Ctrl+C: the log does not record the interruption: $(tail -n 3 "$(update_log)")"
tmux_t kill-server

run_terminal 60 "timescale 0
device veltaro profile=f1
flash veltaro $KEPT" --terminal --yes
exits_with 0 "the run after Ctrl+C"
cmp -s -n "$SIZE" "$KEPT" "$IMAGE" || fail "after the run after Ctrl+C the flash does not hold the image"

# Ctrl+C while the boot loader stays busy with an erase for ever (it answers
# dfuDNBUSY to every status request): heard within a second, not at the end
# of the engine's busy bound, and reported as the interruption it is, on the
# terminal where the user typed it.
busy_polls() { busy_n=$(grep -c 'state=4(dfuDNBUSY)' "$TRACE" 2>/dev/null); [ "${busy_n:-0}" -ge "$1" ]; }
start_in_tmux "timescale 1
device veltaro profile=f1
fault veltaro StaysBusy request=Command n=1" "--terminal --yes"
within 30 busy_polls 5 || { pane_text; fail "busy erase: the erase did not begin within 30 s"; }
t0=$(date +%s%N)
type_keys C-c
within 5 pane_shows '^Stopping \.\.\.$' || fail "busy erase: Ctrl+C was not acknowledged within 5 s"
t1=$(date +%s%N)
within 10 pane_ended || { pane_program; fail "busy erase: the program was still running 10 s after Ctrl+C"; }
t2=$(date +%s%N)
exits_with 130 "Ctrl+C during a busy erase"
echo "busy erase: Ctrl+C acknowledged after $(( (t1 - t0) / 1000000 )) ms, the program ended after $(( (t2 - t0) / 1000000 )) ms"
[ $(( (t2 - t0) / 1000000 )) -le 3000 ] || fail "busy erase: the program took over 3 s to end after Ctrl+C"
pane_text
for line in '^Interrupted\.$' "^The Veltaro's firmware may already be erased: " "^The log of this update: $(update_log)\$"; do
    grep -Eq -- "$line" "$WORK/pane.txt" || fail "busy erase: the screen lacks '$line'"
done
! grep -Eq 'Update Failed|0x3' "$WORK/pane.txt" || fail "busy erase: reported as a failure"
tail -n 1 "$(update_log)" | grep -q "the update was interrupted (SIGINT)" ||
    fail "busy erase: the log does not end with the interruption: $(tail -n 3 "$(update_log)")"
tail -n 2 "$TRACE" | sed 's/^[^ ]* //' >"$WORK/got-close.txt"
diff "$WORK/want-close.txt" "$WORK/got-close.txt" >&2 || fail "busy erase: the instrument was not released and closed last"
tmux_t kill-server

# ended_at_once SIGNAL WHAT: the signal ended the program at once (exit 130,
# "Interrupted." alone on standard error) and no device was opened.
ended_at_once() {
    kill "-$1" "$APP_PID"
    wait_exit "$APP_PID" 10
    exits_with 130 "$2"
    lines_are "$ERR" "$2: standard error" "Interrupted."
    ! grep -q OPEN "$TRACE" 2>/dev/null || fail "$2: a device was opened: $(head -n 1 "$TRACE")"
}

start_terminal "timescale 0
device veltaro attach=later" --terminal --yes --plain
within 10 said "$OUT" '^Looking for Veltaro \.\.\.$' || fail "SIGTERM while searching: no search text"
ended_at_once TERM "SIGTERM while searching"

# At the question, asked on the terminal (tmux) with both outputs in files: a
# hang-up (the SSH session dropped) ends it at once, nothing opened.
start_in_tmux "timescale 0
device veltaro" "--terminal --plain >'$OUT' 2>'$ERR'"
within 10 pane_shows '^Press Return to update the Veltaro to firmware 2\.0\.2, or Ctrl\+C to leave it as it is\.$' ||
    fail "SIGHUP at the question: no question"
kill -HUP "$(pgrep -P "$(tmux_t display-message -p -t veltaro '#{pane_pid}')")"
within 10 pane_ended || { pane_program; fail "SIGHUP at the question: the program was still running 10 s after it"; }
exits_with 130 "SIGHUP at the question"
lines_are "$ERR" "SIGHUP at the question: standard error" "Interrupted."
! grep -q OPEN "$TRACE" 2>/dev/null || fail "SIGHUP at the question: a device was opened: $(head -n 1 "$TRACE")"
tmux_t kill-server

echo PASS
