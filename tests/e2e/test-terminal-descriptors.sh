#!/bin/sh
# Standard input, output or error closed when the program starts (`<&-`,
# `>&-`): nothing of its own takes their place, so no byte the program writes
# can answer its question. Without a terminal to ask on and without --yes,
# nothing is changed (exit 5); with --yes the update completes; at a terminal
# the question waits there, without spinning, for the owner's Return.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work
OUT=$WORK/out.txt ERR=$WORK/err.txt

# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# spent_since PID BEFORE TICKS: the process has used TICKS more than BEFORE.
spent_since() { [ $(( $(cpu_ticks "$1") - $2 )) -ge "$3" ]; }

# Without a terminal (setsid: a session of its own).
# closed descriptors | arguments | exit status | standard error (its only line, or nothing)
while IFS='|' read -r closed args want line; do
    terminal_script "timescale 0
device veltaro"
    rm -f "$OUT" "$ERR"
    : >"$ERR"
    # shellcheck disable=SC2086
    eval "setsid sh '$WORK/terminal.sh' $args" '>"$OUT"' "$closed" '2>>"$ERR"' &
    APP_PID=$!
    wait_exit "$APP_PID" 60
    exits_with "$want" "$closed $args"
    if [ -n "$line" ]; then
        lines_are "$ERR" "$closed $args: standard error" "$line"
        ! grep -q "DNLOAD" "$TRACE" 2>/dev/null || fail "$closed $args: the update began without consent"
        [ ! -e "$(update_log)" ] || fail "$closed $args: an update was logged: $(head -n 3 "$(update_log)")"
    else
        flash_holds_image || fail "$closed $args: the flash does not hold exactly the image"
    fi
    rm -f "$(update_log)"
done <<'EOF_CASES'
<&-|--terminal|5|No terminal to ask on: nothing was changed. Give --yes to update without asking.
<&- >&-|--terminal|5|No terminal to ask on: nothing was changed. Give --yes to update without asking.
<&- >&-|--terminal --plain|5|No terminal to ask on: nothing was changed. Give --yes to update without asking.
<&- >&-|--terminal --yes --plain|0|
<&- >&-|--terminal --yes --wait 10|0|
EOF_CASES

# At a terminal, standard input and output closed: asked on the terminal,
# waiting without spinning, and Return updates.
start_in_tmux "timescale 0
device veltaro" "--terminal <&- >&-"
within 20 pane_shows '^Press Return to update the Veltaro' || fail "at a terminal: no question"
app=$(pgrep -P "$(tmux_t display-message -p -t veltaro '#{pane_pid}')")
before=$(cpu_ticks "$app")
# The search's turns cost a little; a spinning wait takes all 300 ticks of 3 s.
! within 3 spent_since "$app" "$before" 60 || fail "at a terminal: the question's wait took 60 ticks of CPU within 3 s"
! device_opened || fail "at a terminal: the instrument was opened before Return"
type_keys Enter
within 60 pane_ended || { pane_program; fail "at a terminal: the program did not end within 60 s of Return"; }
exits_with 0 "at a terminal, Return"
flash_holds_image || fail "at a terminal: the flash does not hold exactly the image"
echo PASS
