#!/bin/bash
# The console program under Wine with no display at all (no X server, DISPLAY
# and WAYLAND_DISPLAY unset), its test build on the simulated bus:
# --terminal --yes --plain updates the instrument (the flash holds exactly the
# image, the erase and program requests came in order) with the terminal
# mode's lines on stdout and exit status 0; a failed update and an instrument
# that cannot be opened end with their own statuses, texts, advice and log on
# stderr; end of input at the prompt changes nothing. (What the program users
# download answers by itself: wine-console-program.sh.)
# Needs VELTARO_APP (the test build).
set -u
. "$(dirname "$0")/wine-console-lib.sh"

# start_in_console EXE SCENARIO-TEXT ARG...: as start_console, but stdin is a
# console: Wine makes one on a terminal, which script(1) gives it. What is
# written to file descriptor 7 is typed there ("\r": Return, "\003": Ctrl+C);
# stdout still goes to a file, and what the console shows (the question,
# and standard error) to console.txt.
start_in_console() {
    local exe=$1
    printf '%s\n' "$2" >"$WORK/scenario.txt"
    shift 2
    rm -f "$TRACE" "$FLASH"/* "$WORK/out.txt" "$WORK/err.txt" "$WORK/keys" "$WORK/console.txt"
    mkfifo "$WORK/keys"
    DFUSIM_SCENARIO="$(winpath "$WORK/scenario.txt")" DFUSIM_TRACE="$(winpath "$TRACE")" \
        DFUSIM_OUT="$(winpath "$FLASH")" script -qec "$(printf '%q ' wine "$exe" "$@") \
        >$(printf %q "$WORK/out.txt")" /dev/null <"$WORK/keys" >"$WORK/console.txt" 2>&1 &
    APP_PID=$!
    exec 7>"$WORK/keys"
}
# console_says TEXT: the console showed TEXT. Wine draws its screen cell by
# cell with escape sequences, and a blank as a move: compared without either.
console_says() {
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$WORK/console.txt" 2>/dev/null | tr -d ' \r\n' | grep -qF -- "$(printf %s "$1" | tr -d ' ')"
}
asked() { console_says "Press Return to update the Veltaro to firmware $FIRMWARE, or Ctrl+C to leave it as it is."; }
programming() { [ -f "$TRACE" ] && blocks_written 2; }

nothing_sent() { ! grep -q ' DNLOAD ' "$TRACE" 2>/dev/null; }

# ---------------------------------------------------------------- a whole update
run_console "$VELTARO_APP" "timescale 0
device veltaro" --terminal --yes --plain
expect_status 0 "update with --yes --plain"
[ -z "$ERR" ] || { show; fail "a completed update wrote on stderr"; }
grep -v '%$' <<<"$OUT" | sed '/^Update Complete$/q' >"$WORK/events.txt"
cat >"$WORK/events-want.txt" <<EOF
Looking for Veltaro ...
Veltaro detected
Initialising ...
Erasing ...
Programming ...
Tidying up ...
Finished
Update Complete
EOF
diff -u "$WORK/events-want.txt" "$WORK/events.txt" >&2 || { show; fail "the lines of a whole update differ"; }
sed '1,/^Update Complete$/d' <<<"$OUT" | grep -q "^Veltaro firmware successfully updated to version ${FIRMWARE//./\\.}\\." ||
    { show; fail "no success text after 'Update Complete'"; }
sed -n 's/^Programming \.\.\. \([0-9]*\)%$/\1/p' <<<"$OUT" | tr '\n' ' ' >"$WORK/percent.txt"
[ "$(cat "$WORK/percent.txt")" = "10 20 30 40 50 60 70 80 90 100 " ] ||
    { show; fail "programming's percentages are '$(cat "$WORK/percent.txt")' (want every 10 to 100, once each)"; }
[[ "$OUT" != *$'\033'* ]] || fail "the plain style wrote an escape sequence"
flash_holds_image || fail "the flash does not hold exactly the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "erase and program requests differ from the expected sequence"
tail -n 1 "$TRACE" | grep -q " CLOSE$" || fail "device not closed: $(tail -n 1 "$TRACE")"
echo "update: exit 0, $(wc -l <<<"$OUT") lines, the flash holds the image"

# With TERM set (MSYS, Windows OpenSSH) and the output not a console that reads
# escape sequences: lines, not a status line's escapes.
TERM=xterm-256color run_console "$VELTARO_APP" "timescale 0
device veltaro" --yes
expect_status 0 "update with TERM set, output to a file"
[ "$(tr -d -c '\033' <"$WORK/out.txt" | wc -c)" -eq 0 ] || { show; fail "TERM set, output to a file: escape sequences written"; }
has_line "Programming ... 50%" stdout || { show; fail "TERM set, output to a file: not the lines style"; }
echo "TERM set, output to a file: lines, no escapes"

# With TERM set and the output a console: its processing of escape sequences
# turned on, and then the in-place status line with its bar. (Wine's console
# takes the mode but draws the sequences' bytes as they are; Windows 10's
# reads them.) The terminal mode steps at the device's own speed: at a fifth
# of the real part's times the programming lasts over a second, long enough
# for the screen's writer to draw the bar midway.
printf '%s\n' "timescale 0.2" "device veltaro" >"$WORK/scenario.txt"
rm -f "$TRACE" "$FLASH"/* "$WORK/console.txt"
TERM=xterm-256color DFUSIM_SCENARIO="$(winpath "$WORK/scenario.txt")" DFUSIM_TRACE="$(winpath "$TRACE")" \
    DFUSIM_OUT="$(winpath "$FLASH")" script -qec "$(printf '%q ' wine "$VELTARO_APP" --yes)" /dev/null \
    </dev/null >"$WORK/console.txt" 2>&1 &
APP_PID=$!
ended
expect_status 0 "update with TERM set, output a console"
console_says "[##########----------]" || { cat -A "$WORK/console.txt" | tail -n 5 >&2; fail "TERM set, output a console: no status line with a bar"; }
! console_says "Programming ... 50%" || fail "TERM set, output a console: the lines style"
flash_holds_image || fail "TERM set, output a console: the flash does not hold exactly the image"
echo "TERM set, output a console: escape processing on, the in-place line"

# ---------------------------------------------------------------- the ends that are not a success
# scenario | arguments | exit status | a line of stderr
while IFS='|' read -r scenario args want line; do
    scenario=$(printf '%b' "$scenario")
    # shellcheck disable=SC2086
    run_console "$VELTARO_APP" "$scenario" $args
    expect_status "$want" "$scenario"
    has_line "$line" stderr || { show; fail "$scenario: no line '$line' on stderr"; }
    has_line "Update Complete" stdout && { show; fail "$scenario: an update that did not complete says it did"; }
    if [ "$want" = 5 ]; then
        nothing_sent || fail "$scenario: DNLOAD requests without an answer at the prompt"
        echo "$args: exit $STATUS, $line"
        continue
    fi
    has_line "Update Failed" stderr || { show; fail "$scenario: no 'Update Failed' on stderr"; }
    grep -q '^What to do: .' <<<"$ERR" || { show; fail "$scenario: no advice on stderr"; }
    # The log's path is the Windows one; the file is in the prefix.
    log=$(sed -n 's/^The log of this update: //p' <<<"$ERR")
    [[ "$log" = [A-Z]:\\*\\last-update.log ]] || { show; fail "$scenario: the log's path is '$log'"; }
    unix_log=$(winepath -u "$log" 2>/dev/null)
    tail -n 1 "$unix_log" | tr -d '\r' | grep -q "outcome: Update Failed" ||
        fail "$scenario: the log at $log does not end with the failure: $(tail -n 1 "$unix_log")"
    echo "$args: exit $STATUS, $line"
done <<'EOF'
timescale 0\ndevice veltaro\nfault veltaro ErrorStatus request=Block n=3 status=errWRITE|--terminal --yes --plain|1|Guru meditation 0x400.
timescale 0\ndevice veltaro\nfault veltaro OpenFails repeat=all error=NOT_SUPPORTED|--yes --plain|4|Cannot communicate with the Veltaro.Please check you have the correct driver installed.
timescale 0\ndevice veltaro|--terminal --plain|5|No terminal to ask on: nothing was changed. Give --yes to update without asking.
EOF

# ---------------------------------------------------------------- at a console
# The question, on the console even with stdout and stderr in files, waits
# for a whole line: keys leave it asking (and searching); "no" and Return
# leave the Veltaro as it is (exit 5), Return alone starts the update; Ctrl+C
# ends it at once with nothing sent.
start_in_console "$VELTARO_APP" "timescale 0
device veltaro" --plain
within 60 asked || { ended; show; fail "no question at a console"; }
! grep -q 'Press Return' "$WORK/out.txt" || { ended; show; fail "the question went to stdout's file"; }
printf 'no' >&7
within 1 nothing_sent && ! within 0.5 grep -q '^Initialising' "$WORK/out.txt" || { ended; show; fail "keys without Return started the update"; }
printf '\r' >&7
ended
expect_status 5 "'no' and Return at a console"
console_says "Not updated: nothing was changed." || { show; fail "'no' at a console: not said"; }
nothing_sent || fail "'no' at a console: DNLOAD requests were sent"

start_in_console "$VELTARO_APP" "timescale 0
device veltaro" --plain
within 60 asked || { ended; show; fail "no question at a console"; }
printf '\r' >&7
ended
expect_status 0 "Return at a console"
flash_holds_image || fail "Return at a console: the flash does not hold exactly the image"

start_in_console "$VELTARO_APP" "timescale 0
device veltaro" --plain
within 60 asked || { ended; show; fail "no question at a console"; }
printf '\003' >&7
ended
expect_status 130 "Ctrl+C at the question"
console_says "Interrupted." || { show; fail "Ctrl+C at the question: no 'Interrupted.'"; }
nothing_sent || fail "Ctrl+C at the question: DNLOAD requests were sent"
echo "at a console: keys wait, 'no' leaves it (exit 5), Return updates (exit 0), Ctrl+C at the question ends (exit 130)"

# ---------------------------------------------------------------- Ctrl+C while programming
# Wine turns SIGINT into the console's Ctrl+C. At the real part's pace, the
# update stops between two steps, closes the device and logs the interruption.
start_console "$VELTARO_APP" "timescale 1
device veltaro" --yes --plain
within 60 programming || { ended; show; fail "programming did not begin"; }
kill -INT "$APP_PID"
ended
expect_status 130 "Ctrl+C while programming"
has_line "Interrupted." stderr || { show; fail "Ctrl+C while programming: no 'Interrupted.'"; }
grep -q "may already be erased" <<<"$ERR" || { show; fail "Ctrl+C while programming: no word of the erased firmware"; }
tail -n 1 "$TRACE" | grep -q " CLOSE$" || fail "Ctrl+C while programming: device not closed: $(tail -n 1 "$TRACE")"
log=$(sed -n 's/^The log of this update: //p' <<<"$ERR")
grep -q "interrupted (Ctrl+C)" "$(winepath -u "$log" 2>/dev/null)" ||
    { show; fail "Ctrl+C while programming: the log names no interruption"; }
echo "Ctrl+C while programming: exit 130, the device closed, the log names it"
echo PASS
