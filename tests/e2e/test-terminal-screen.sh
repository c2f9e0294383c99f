#!/bin/sh
# The terminal mode on a real terminal (tmux, no display): it asks before it
# changes anything, Return starts the update, and the progress is one status
# line rewritten in place (phase text, a 20-cell bar, the percent), never a
# column of lines; the question and the outcome stand on lines of their own.
# Read from the screen as a user sees it.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work

# At a fifth of the real part's times: the terminal mode steps at the
# device's own speed, and the programming must last long enough (over a
# second) for the bar to be seen on the screen midway.
start_in_tmux "timescale 0.2
device veltaro" "--terminal"
QUESTION='^Press Return to update the Veltaro to firmware 2\.0\.2, or Ctrl\+C to leave it as it is\.$'
within 20 pane_shows "$QUESTION" || fail "no question on the screen"
within 0.5 device_opened && fail "a device was opened before Return"
type_keys Enter

# Mid-update, the bar: "Programming ...  [######--------------]  30%" (the
# percent may be right-aligned: "   5%", " 100%").
BAR='^Programming \.\.\.  \[#*-*\] {1,3}[0-9]{1,3}%$'
within 30 pane_shows "$BAR" || fail "no programming bar on the screen"
bar=$(grep -E "$BAR" "$WORK/pane.txt")
cells=$(echo "$bar" | sed 's/.*\[\(.*\)\].*/\1/')
[ "${#cells}" -eq 20 ] || fail "the bar has ${#cells} cells, not 20: '$bar'"
percent=$(echo "$bar" | sed 's/.*\] *\([0-9]*\)%$/\1/')
filled=$(echo "$cells" | tr -d -c '#' | wc -c)
# A cell is 5 %: the filled cells show the percent, give or take the rounding of one.
off=$(( filled - percent / 5 ))
[ "$off" -ge -1 ] && [ "$off" -le 1 ] || fail "the bar '$cells' does not show $percent%"

within 60 pane_ended || { pane_program; tail -n 3 "$TRACE" >&2; fail "the program did not end within 60 s of Return"; }
exits_with 0 "an update on a terminal"
pane_text
# The whole screen: the question, Return's empty line, the one status line
# as it was left, then the outcome.
grep -v '^$' "$WORK/pane.txt" | grep -v '^Pane is dead' >"$WORK/screen.txt"
[ "$(grep -c -E '^(Looking for|Veltaro detected|Initialising|Erasing|Programming|Tidying up|Finished)' "$WORK/screen.txt")" -le 2 ] ||
    fail "the status was not rewritten in place: $(cat "$WORK/screen.txt")"
tail -n 3 "$WORK/screen.txt" >"$WORK/outcome.txt"
lines_are "$WORK/outcome.txt" "the outcome on the screen" \
    "Update Complete" \
    "Veltaro firmware successfully updated to version 2.0.2." \
    "Switch the Veltaro off and on again to complete the Update."
grep -Eq "$QUESTION" "$WORK/screen.txt" || fail "the question was overwritten"
flash_holds_image || fail "the flash does not hold exactly the image"
echo PASS
