# Helpers for the whole-program tests of the terminal mode, sourced after
# lib.sh: the program run with no display at all (no X server is started),
# its standard output, standard error and exit status kept apart, or run in a
# terminal of its own (tmux) whose screen is read back. Sourcing defines
# functions and nothing else.

# The terminal mode must need no display: none is reachable from here on.
unset DISPLAY WAYLAND_DISPLAY

OUT=
ERR=

# fail TEXT: as lib.sh's, with what the program wrote to each stream.
fail() {
    echo "FAIL: $*" >&2
    for stream in out err; do
        [ -s "${WORK:-}/$stream.txt" ] && { echo "-- the program's std$stream:" >&2; cat "$WORK/$stream.txt" >&2; }
    done
    [ -s "${WORK:-}/pane.txt" ] && { echo "-- the terminal's screen:" >&2; cat "$WORK/pane.txt" >&2; }
    exit 1
}

# terminal_script SCENARIO-TEXT: writes $WORK/terminal.sh, which runs the
# program with its arguments against a simulated bus described by the
# scenario text, as start_app does (the drop-in libusb, or the system's under
# VELTARO_USBFS with USBFS_OPTIONS and APP_PREFIX), with no display.
terminal_script() {
    : "${VELTARO_APP:?VELTARO_APP must name the built program}"
    use_scenario "$1"
    {
        echo "unset DISPLAY WAYLAND_DISPLAY"
        echo "export XDG_STATE_HOME='$STATE_HOME'"
        if [ -n "${VELTARO_USBFS:-}" ]; then
            echo "exec '$VELTARO_USBFS' --scenario '$WORK/scenario.txt' --trace '$TRACE' --out '$FLASH' ${USBFS_OPTIONS:-} -- ${APP_PREFIX:-} '$VELTARO_APP' \"\$@\""
        else
            : "${VELTARO_DROPIN:?VELTARO_DROPIN must name the simulated libusb folder}"
            echo "export LD_LIBRARY_PATH='$VELTARO_DROPIN'\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
            echo "export DFUSIM_SCENARIO='$WORK/scenario.txt' DFUSIM_TRACE='$TRACE' DFUSIM_OUT='$FLASH'"
            echo "exec '$VELTARO_APP' \"\$@\""
        fi
    } >"$WORK/terminal.sh"
}

# start_terminal SCENARIO-TEXT ARG...: starts the program with ARG... in the
# background, standard input from $INPUT (default /dev/null), standard output
# to $OUT and standard error to $ERR (files in $WORK); sets APP_PID (the
# program itself with the drop-in, the usbfs server otherwise).
start_terminal() {
    terminal_script "$1"; shift
    OUT=$WORK/out.txt ERR=$WORK/err.txt
    # Emptied here, not by the child's redirection: a wait for a line must not
    # find the last run's before the child has begun.
    : >"$OUT"; : >"$ERR"
    sh "$WORK/terminal.sh" "$@" <"${INPUT:-/dev/null}" >"$OUT" 2>"$ERR" &
    APP_PID=$!
}

# run_terminal SECONDS SCENARIO-TEXT ARG...: start_terminal, then waits at
# most SECONDS for the program to end; its exit status is in EXIT_CODE.
run_terminal() {
    run_seconds=$1; shift
    start_terminal "$@"
    wait_exit "$APP_PID" "$run_seconds"
}

# exits_with STATUS WHAT: the run ended with STATUS, or the test fails.
exits_with() {
    [ "$EXIT_CODE" = "$1" ] || fail "$2: exit status '$EXIT_CODE' (want $1)"
}

# said STREAM-FILE PATTERN: some line of the file matches the grep -E pattern.
said() { grep -Eq -- "$2" "$1" 2>/dev/null; }

# lines_are FILE WHAT LINE...: the file holds exactly these lines.
lines_are() {
    lines_file=$1 lines_what=$2; shift 2
    printf '%s\n' "$@" >"$WORK/want-lines.txt"
    diff "$WORK/want-lines.txt" "$lines_file" >&2 || fail "$lines_what differ from the lines above (- wanted, + written)"
}

# no_escapes FILE WHAT: the file has no escape and no carriage-return bytes.
no_escapes() {
    [ "$(tr -d -c '\033\r' <"$1" | wc -c)" -eq 0 ] || fail "$2 holds escape sequences or carriage returns: $(od -c "$1" | head -n 5)"
}

# The log of the last update, as the program writes it under $STATE_HOME.
update_log() { echo "$STATE_HOME/veltaro-firmware-updater/last-update.log"; }

# ---------------------------------------------------------------- a terminal of its own
# A tmux server on a socket in $WORK, used by this test alone: its pane is a
# terminal of 100 x 30 cells whose screen capture-pane reads back. Each
# start_in_tmux starts a server on a socket of its own: a server just told to
# end (kill-server) may still be ending, and a client that reached it then
# was told "server exited unexpectedly" (seen on two loaded cores).

TMUX_RUN=0
tmux_t() { tmux -S "$WORK/tmux-$TMUX_RUN.sock" "$@"; }

# start_in_tmux SCENARIO-TEXT COMMAND-LINE: runs `sh terminal.sh COMMAND-LINE`
# (arguments and redirections, as sh reads them) in a new pane, in the
# foreground, so that Ctrl+C typed there reaches it. The shell around it only
# notes its exit status: tmux, told of a pane's end by its terminal closing,
# may take long to collect the status itself. Its traps are handlers, which
# the program does not inherit (an ignored signal it would).
start_in_tmux() {
    terminal_script "$1"
    rm -f "$WORK/status"
    printf 'trap : INT HUP TERM\nsh %s %s\necho $? >%s.new && mv %s.new %s\n' \
        "'$WORK/terminal.sh'" "$2" "'$WORK/status'" "'$WORK/status'" "'$WORK/status'" >"$WORK/pane.sh"
    printf 'set -g remain-on-exit on\nset -g history-limit 0\n' >"$WORK/tmux.conf"
    TMUX_RUN=$((TMUX_RUN + 1))
    # The server goes when the test does, whatever ended it.
    trap 'tmux_t kill-server 2>/dev/null; cleanup_x' EXIT
    tmux_t -f "$WORK/tmux.conf" new-session -d -x 100 -y 30 -s veltaro "sh '$WORK/pane.sh'" ||
        fail "tmux did not start"
}

# pane_text: the pane's screen, as shown, into $WORK/pane.txt (lines' trailing blanks dropped).
pane_text() { tmux_t capture-pane -p -t veltaro >"$WORK/pane.txt" 2>/dev/null && sed -i 's/ *$//' "$WORK/pane.txt"; }

# pane_shows PATTERN: some line of the screen matches the grep -E pattern.
pane_shows() { pane_text && grep -Eq -- "$1" "$WORK/pane.txt"; }

# pane_ended: the pane's program has ended; its exit status is left in
# EXIT_CODE (128 + the signal's number when a signal ended it, as sh says).
pane_ended() { [ -s "$WORK/status" ] && EXIT_CODE=$(cat "$WORK/status"); }

# pane_program: what the pane's programs are doing, for the failure report.
pane_program() {
    for pane_pid in $(pgrep -s "$(tmux_t display-message -p -t veltaro '#{pane_pid}' 2>/dev/null)" 2>/dev/null); do
        echo "process $pane_pid ($(cat "/proc/$pane_pid/comm" 2>/dev/null)) is running:" >&2
        stacks "$pane_pid"
    done
    return 0
}

# type_keys KEY...: keys typed into the pane (tmux's names: Enter, C-c).
type_keys() { tmux_t send-keys -t veltaro "$@"; }
