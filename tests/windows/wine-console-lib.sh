# Helpers of the checks of the console program under Wine with no display at
# all (no X server, DISPLAY and WAYLAND_DISPLAY unset): running it to its end
# and reading what it wrote and how it ended. Sourced by the wine-terminal.sh
# and wine-console-program.sh checks (bash), with what wine-lib.sh needs.
. "$(dirname "${BASH_SOURCE[0]}")/wine-lib.sh"
. "$VELTARO_SOURCE/tools/common.sh"
unset DISPLAY WAYLAND_DISPLAY
use_work
trap cleanup_wine EXIT
VERSION=$(project_version) FIRMWARE=$(firmware_version)

# start_console EXE SCENARIO-TEXT ARG...: starts EXE under Wine against the
# scenario, stdin empty; sets APP_PID.
# Transcript in $TRACE, flash in $FLASH.
start_console() {
    local exe=$1
    printf '%s\n' "$2" >"$WORK/scenario.txt"
    shift 2
    rm -f "$TRACE" "$FLASH"/* "$WORK/out.txt" "$WORK/err.txt"
    DFUSIM_SCENARIO="$(winpath "$WORK/scenario.txt")" DFUSIM_TRACE="$(winpath "$TRACE")" \
        DFUSIM_OUT="$(winpath "$FLASH")" wine "$exe" "$@" </dev/null >"$WORK/out.txt" 2>"$WORK/err.txt" &
    APP_PID=$!
}
# ended: waits for the program to end; sets STATUS, and OUT and ERR to what
# it wrote on stdout and stderr (Linux line ends).
ended() {
    exec 7>&-
    wait_exit "$APP_PID" 120
    STATUS=$EXIT_CODE APP_PID=
    rm -f "$WORK/keys"
    [ -f "$TRACE" ] && unix_line_ends "$TRACE"
    OUT=$(tr -d '\r' <"$WORK/out.txt") ERR=$(tr -d '\r' <"$WORK/err.txt")
}
# run_console EXE SCENARIO-TEXT ARG...: the program from its start to its end.
run_console() { start_console "$@"; ended; }
# show: what the last run printed, for a failure's message.
show() { printf -- '-- stdout:\n%s\n-- stderr:\n%s\n' "$OUT" "$ERR" >&2; }
expect_status() { [ "$STATUS" = "$1" ] || { show; fail "$2: exit status $STATUS (want $1)"; }; }
# has_line TEXT WHERE: the text is a whole line of WHERE (stdout or stderr).
has_line() {
    local text
    [ "$2" = stdout ] && text=$OUT || text=$ERR
    grep -qxF -- "$1" <<<"$text"
}
