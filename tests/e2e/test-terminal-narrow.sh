#!/bin/sh
# The status line on a narrow terminal (tmux) and one that is resized while
# the update runs: it always fits the pane's width and stays one line, no
# stale copies above it; and a terminal whose output is stopped (Ctrl+S)
# does not hold up the update, which ends while nothing reaches the screen,
# its outcome shown once the output goes on (Ctrl+Q). The real part's pace.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work

STATUS='^(Looking for|Veltaro detected|Initialising|Erasing|Programming|Tidying up|Finished)'
# fitting_status COLUMNS: at most one status line on the screen, and it fits
# in COLUMNS - 1 (the outcome's long lines wrap, as any text does); WHY says
# what is wrong when not.
fitting_status() {
    pane_text
    long=$(grep -E "$STATUS" "$WORK/pane.txt" | awk -v w="$1" 'length($0) >= w' | head -n 1)
    [ -z "$long" ] || { WHY="a line of ${#long} columns on a $1-column pane: '$long'"; return 1; }
    [ "$(grep -c -E "$STATUS" "$WORK/pane.txt")" -le 1 ] || { WHY="stale status lines on the screen"; return 1; }
}
# one_fitting_status COLUMNS WHAT: so, once the program has drawn its line
# again: a line drawn just before a resize reached it stays until the next.
one_fitting_status() { within 10 fitting_status "$1" || fail "$2: $WHY"; }

# requests_since N: the transcript has more than N lines: the update has gone
# on, and its status line has been drawn again.
requests_since() { [ "$(wc -l <"$TRACE")" -gt "$1" ]; }

start_in_tmux "timescale 1
device veltaro profile=f1" "--terminal --yes"
tmux_t resize-window -t veltaro -x 40
within 30 pane_shows '^Erasing \.\.\.  \[' || fail "no erasing bar on the 40-column pane"
one_fitting_status 40 "40 columns, erasing"
within 30 pane_shows '^Programming \.\.\.  \[' || fail "no programming bar on the 40-column pane"
one_fitting_status 40 "40 columns, programming"
for columns in 80 30 40; do
    n=$(wc -l <"$TRACE")
    tmux_t resize-window -t veltaro -x "$columns"
    within 10 requests_since $(( n + 3 )) || fail "resized to $columns columns: the update did not go on"
    one_fitting_status "$columns" "resized to $columns columns"
done

# Ctrl+S: the screen stands still, the update goes on to its end.
type_keys C-s
within 60 grep -q ' CLOSE$' "$TRACE" || { pane_program; fail "the update did not end while the output was stopped"; }
type_keys C-q
within 20 pane_ended || { pane_program; fail "the program did not end after Ctrl+Q"; }
exits_with 0 "an update on a narrow, resized and stopped terminal"
# Read with the wrapped lines joined.
tmux_t capture-pane -p -J -t veltaro | sed 's/ *$//' | grep -v '^$' | grep -v '^Pane is dead' | tail -n 3 >"$WORK/outcome.txt"
lines_are "$WORK/outcome.txt" "the outcome on the screen" \
    "Update Complete" \
    "Veltaro firmware successfully updated to version 2.0.2." \
    "Switch the Veltaro off and on again to complete the Update."
one_fitting_status 40 "the end"
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
