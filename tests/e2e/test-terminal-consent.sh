#!/bin/sh
# The question before an update, as an owner at a terminal (tmux) meets it:
# only Return, "y" or "yes" starts the update; "n", "no" or any other answer
# leaves the instrument as it is (exit 5, nothing opened), and so does the
# end of input (Ctrl+D); a Return typed
# while the program was still searching does not answer the question asked
# later; and with standard output and error going to files the question is
# still asked on the terminal, and only there.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
QUESTION='^Press Return to update the Veltaro to firmware 2\.0\.2, or Ctrl\+C to leave it as it is\.$'
OUT=$WORK/out.txt ERR=$WORK/err.txt

# cursor_below ROW: the pane's cursor is on a row below ROW.
cursor_below() { [ "$(tmux_t display -p -t veltaro '#{cursor_y}')" -gt "$1" ]; }

# answer_with KEYS WHAT: a run at a terminal, asked and answered with KEYS then Return.
answer_with() {
    start_in_tmux "timescale 0
device veltaro" "--terminal --plain >'$OUT' 2>'$ERR'"
    within 20 pane_shows "$QUESTION" || fail "$2: no question on the terminal"
    [ -z "$1" ] || type_keys -l "$1"
    type_keys Enter
    within 60 pane_ended || { pane_program; fail "$2: the program did not end within 60 s of the answer"; }
}

# Answers that are not yes: nothing changed, and said so.
for answer in n no N nein later "y es" "yes please"; do
    answer_with "$answer" "answer '$answer'"
    exits_with 5 "answer '$answer'"
    lines_are "$ERR" "answer '$answer': standard error" "Not updated: nothing was changed."
    ! device_opened || fail "answer '$answer': the instrument was opened: $(grep -m1 OPEN "$TRACE")"
    tmux_t kill-server
done

# Answers that are yes: the update, the image in the flash.
for answer in "" y YES " yes "; do
    answer_with "$answer" "answer '$answer'"
    exits_with 0 "answer '$answer'"
    flash_holds_image || fail "answer '$answer': the flash does not hold exactly the image"
    tmux_t kill-server
done

# The question with standard output in a file: on the terminal, not in the file.
! said "$OUT" 'Press Return' || fail "the question was written into standard output's file: $(cat "$OUT")"
said "$OUT" '^Update Complete$' || fail "standard output's file lacks the outcome"

# Ctrl+D (the end of input) at the question: no answer, nothing changed.
start_in_tmux "timescale 0
device veltaro" "--terminal --plain >'$OUT' 2>'$ERR'"
within 20 pane_shows "$QUESTION" || fail "Ctrl+D: no question on the terminal"
type_keys C-d
within 20 pane_ended || { pane_program; fail "Ctrl+D: the program did not end within 20 s"; }
exits_with 5 "Ctrl+D at the question"
lines_are "$ERR" "Ctrl+D: standard error" "No answer: nothing was changed. Give --yes to update without asking."
! device_opened || fail "Ctrl+D: the instrument was opened"
tmux_t kill-server

# Return typed before the instrument came: dropped when the question is asked.
start_in_tmux "timescale 0
device veltaro attach=later
attach veltaro when=events/plug" "--terminal"
within 10 pane_shows '^Looking for Veltaro \.\.\.' || fail "typed ahead: no search text"
# Plugged in once the terminal has echoed the Return: it was typed ahead.
row=$(tmux_t display -p -t veltaro '#{cursor_y}')
type_keys Enter
within 10 cursor_below "$row" || fail "typed ahead: the terminal did not echo the Return"
fire plug
within 20 pane_shows "$QUESTION" || fail "typed ahead: no question once the instrument came"
! within 1.5 device_opened || fail "typed ahead: a Return typed before the question started the update"
type_keys Enter
within 60 pane_ended || { pane_program; fail "typed ahead: the program did not end within 60 s of Return"; }
exits_with 0 "typed ahead, then Return at the question"
flash_holds_image || fail "typed ahead: the flash does not hold exactly the image"
echo PASS
