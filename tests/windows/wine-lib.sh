# Shared helpers for the checks under Wine, on top of the whole-program test
# helpers (private X server with openbox, windows, OCR of the status line).
# Sourced by the wine-*.sh checks (bash); needs VELTARO_APP (the .exe), WINEPREFIX
# (made by wine-prefix.sh) and VELTARO_SOURCE.
: "${WINEPREFIX:?WINEPREFIX must name the prefix made by wine-prefix.sh}"
. "$VELTARO_SOURCE/tests/e2e/lib.sh"

WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

# Wine's drive Z: is the Linux root: paths handed to the Windows program.
winpath() { echo "Z:$1"; }

# start_wine_app [NAME=VALUE ...]: starts the .exe under Wine with those
# variables set; sets APP_PID.
start_wine_app() {
    env "$@" wine "$VELTARO_APP" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
}

# The program under test is ours; the prefix's server goes when its last
# program has ended, before the X server does.
cleanup_wine() {
    if [ -n "${APP_PID:-}" ] && running "$APP_PID"; then
        kill "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null
    fi
    timeout 30 wineserver -w 2>/dev/null
    cleanup_x
}
trap cleanup_wine EXIT

# save_screenshot NAME: keeps a picture of the screen next to the test's output.
save_screenshot() {
    [ -n "${VELTARO_SHOTS:-}" ] || return 0
    mkdir -p "$VELTARO_SHOTS"
    import -window root "$VELTARO_SHOTS/$1.png" 2>/dev/null || true
}

# start_wine_sim SCENARIO-TEXT: starts the test build (simulated bus linked
# in) under Wine against the scenario; transcript in $TRACE, flash in $FLASH.
start_wine_sim() {
    use_scenario "$1"
    start_wine_app DFUSIM_SCENARIO="$(winpath "$WORK/scenario.txt")" \
        DFUSIM_TRACE="$(winpath "$TRACE")" DFUSIM_OUT="$(winpath "$FLASH")"
}

# The Windows C runtime writes the transcript with CR LF line ends; the
# transcript helpers read Linux text.
unix_line_ends() { sed -i 's/\r$//' "$1"; }

# progress_bar_moves W: the indeterminate progress bar's stripes move, so the
# window goes on repainting after its first paint. Compares two pictures of the
# middle of the bar taken a moment apart.
progress_bar_moves() {
    set -- $(client_origin "$1")
    for shot in 1 2 3; do
        import -window root -crop "280x13+$(( $1 + 60 ))+$(( $2 + 130 ))" +repage "$WORK/bar$shot.png" 2>/dev/null || return 1
        sleep 0.2
    done
    for pair in "1 2" "2 3"; do
        set -- $pair
        [ "$(compare -metric AE "$WORK/bar$1.png" "$WORK/bar$2.png" null: 2>&1)" = 0 ] && return 1
    done
    return 0
}
