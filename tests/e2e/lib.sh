# Shared helpers for the whole-program tests: a private X server with a window
# manager, finding windows, and waiting for processes. Sourced by test-*.sh,
# tools/demo.sh and tools/release.sh. Sourcing defines functions and nothing
# else: the test's folder $WORK (with $TRACE and $FLASH in it) is made by
# use_work, which start_x and start_app call for themselves.
#
# Every wait for a condition goes through `within`, with a bound; a check that
# something does NOT happen looks for it with `within` for as long as it is
# given to happen.

# within SECONDS COMMAND...: true once COMMAND succeeds, tried at once and then
# every 0.05 s; false when it has not succeeded within SECONDS (a decimal
# fraction is allowed, to the hundredth). COMMAND runs in this shell: what it
# sets stays set. The clock is read without starting a process: a dozen tests
# polling side by side spent more of the machine on starting `date` than on
# the program they watch.
within() {
    local within_end within_s within_cs
    case $1 in
        *.*) within_s=${1%%.*} within_cs=${1#*.}00 ;;
        *) within_s=$1 within_cs=00 ;;
    esac
    within_cs=${within_cs%"${within_cs#??}"}
    within_end=$(( $(centiseconds) + ${within_s:-0} * 100 + 1$within_cs - 100 )); shift
    until "$@"; do
        [ "$(centiseconds)" -ge "$within_end" ] && return 1
        sleep 0.05
    done
}

# centiseconds: the time since the machine started, in hundredths of a second
# (a shell builtin reads it; the $(...) around a call forks no program).
centiseconds() {
    local up rest
    read -r up rest </proc/uptime
    echo "${up%.*}${up#*.}"
}

# use_work: makes the test's folder $WORK, once; it goes, with the X server
# and the window manager, when the script ends.
use_work() {
    [ -n "${WORK:-}" ] && return 0
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-e2e.XXXXXX")
    XVFB_PID= WM_PID=
    TRACE=$WORK/trace.txt
    FLASH=$WORK/flash
    STATE_HOME=$WORK/state
    IMAGE=${VELTARO_SOURCE:-.}/resources/firmware.bin
    mkdir -p "$FLASH"
    trap cleanup_x EXIT
}

# fail TEXT: ends the test; what the program printed comes with it (a
# sanitizer's report, when the program ended early), if it printed anything.
fail() {
    echo "FAIL: $*" >&2
    [ -s "${WORK:-}/app.log" ] && { echo "-- the program's output:" >&2; cat "$WORK/app.log" >&2; }
    exit 1
}

cleanup_x() {
    [ -n "${WM_PID:-}" ] && kill "$WM_PID" 2>/dev/null
    [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

# window_manager_running: a window manager has taken the root window (the
# window it names there still exists: one that has gone leaves the name).
window_manager_running() {
    set -- $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # //p')
    [ -n "${1:-}" ] && xprop -id "$1" _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1
}

# start_x [wm]: a new Xvfb on a free display, with openbox unless "none".
# The server never resets (by default it does whenever its last client has
# gone): what a test has set up on it stays, whoever comes and goes.
start_x() {
    use_work
    exec 9>"$WORK/display"
    Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    # A loaded machine may take many seconds to start an X server.
    within 30 test -s "$WORK/display" || fail "Xvfb did not start within 30 s"
    DISPLAY=:$(cat "$WORK/display"); export DISPLAY
    WM_WANTED=
    if [ "${1:-openbox}" != none ]; then
        WM_WANTED=${1:-openbox}
        start_wm
    fi
}

# start_wm: starts openbox and waits until it hears every window that opens.
# Having taken the root window is not enough: openbox names its check window
# there first thing, then reads its configuration and theme and manages the
# windows already there, and the events it reads meanwhile go into a queue of
# its own, which its loop does not look at before it sleeps on the connection
# (openbox 3.6.1). A window mapped in that time stayed unframed and unmapped,
# its map request waiting for the next event from a server that sends no more
# (1 start in about 100 under load, with the program or xclock alike). The
# --startup command runs once that is over, just before openbox's loop: what
# comes after it always reaches openbox.
start_wm() {
    rm -f "$WORK/wm-started"
    openbox --startup "touch '$WORK/wm-started'" >>"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
    within 30 wm_started || fail "openbox did not start on the display within 30 s: $(cat "$WORK/openbox.log")"
}

# wm_started: the openbox start_wm started has finished starting and holds the
# root window.
wm_started() { [ -e "$WORK/wm-started" ] && window_manager_running; }

# check_wm: before a program starts, the window manager start_x started is
# still there, on the display the program gets. A test whose window
# manager has gone would see a window that no one frames and a close that
# no one passes on (seen twice under load, never explained); it is said, and
# the window manager started again.
check_wm() {
    [ -n "${WM_WANTED:-}" ] || return 0
    running "$WM_PID" && window_manager_running && return 0
    echo "the window manager had gone (running: $(running "$WM_PID" && echo yes || echo no); its log: $(cat "$WORK/openbox.log")); starting it again" >&2
    kill "$WM_PID" 2>/dev/null
    start_wm
}

# stop_x: ends the window manager and the X server that start_x started.
stop_x() {
    [ -n "${WM_PID:-}" ] && kill "$WM_PID" 2>/dev/null && wait "$WM_PID" 2>/dev/null
    [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
    WM_PID= XVFB_PID= WM_WANTED=
}

# window_named NAME: prints the id of a visible window named NAME (a grep
# pattern for the whole name), if there is one.
window_named() {
    w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)
    w=${w%%[!0-9]*}
    [ -n "$w" ] && echo "$w"
}

# wait_window NAME [seconds]: prints the id of the visible window named NAME.
wait_window() { within "${2:-10}" window_named "$1"; }

# stacks PID: where each thread of a stuck program is, for the failure report.
stacks() {
    for t in /proc/"$1"/task/*; do
        echo "thread $(cat "$t/comm" 2>/dev/null): $(cut -d' ' -f3 "$t/stat" 2>/dev/null) in $(cat "$t/wchan" 2>/dev/null)" >&2
    done
    command -v gdb >/dev/null || return 0
    gdb -p "$1" -batch -ex "thread apply all bt 12" 2>&1 | grep -E '^(#|Thread)|ptrace|denied' | grep -v ' in ?? ()' >&2
}

# running PID: our child PID has not ended yet (or has ended and the shell has
# not collected it yet). For a quick look only; wait_exit decides.
running() { kill -0 "$1" 2>/dev/null; }

# wait_exit PID SECONDS [SHOW-AFTER]: waits for our child PID to end and sets
# EXIT_CODE to its exit status, or to "timeout" when it has not ended within
# SECONDS: a watchdog then shows where its threads are and kills it. With
# SHOW-AFTER, the watchdog also shows where they are after that many seconds
# and lets it go on. The shell waits on the child itself: polling /proc races
# with the shell collecting the child between two looks, and once took a
# program that had just ended for one still running. Must run in the shell
# that started PID, not in a $(...) subshell.
wait_exit() {
    rm -f "$WORK/timed-out"
    (
        # The sleeps keep no copy of the test's output open: once this
        # watchdog is killed, nothing may hold the test's output for longer.
        if [ -n "${3:-}" ]; then
            sleep "$3" >/dev/null 2>&1
            running "$1" && { echo "still running after $3 s:" >&2; stacks "$1"; }
            sleep $(( $2 - $3 )) >/dev/null 2>&1
        else
            sleep "$2" >/dev/null 2>&1
        fi
        running "$1" || exit 0
        : >"$WORK/timed-out"
        stacks "$1"
        kill -9 "$1" 2>/dev/null
    ) &
    watchdog=$!
    wait "$1"; EXIT_CODE=$?
    kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null
    [ -e "$WORK/timed-out" ] && EXIT_CODE=timeout
    return 0
}

# geometry W: "x y width height" of the window's client area, in root coordinates.
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}

# close_window W: asks the window manager to close W, as the title bar's button does.
close_window() { wmctrl -ic "$1"; }

# ---------------------------------------------------------------- the program against the simulator
# VELTARO_APP names the program, VELTARO_DROPIN the folder with the simulated
# libusb-1.0.so.0.

# use_scenario SCENARIO-TEXT: the scenario the next run of the program
# finds, in $WORK/scenario.txt, with none of the last run's events fired and
# its transcript and flash gone.
use_scenario() {
    use_work
    printf '%s\n' "$1" >"$WORK/scenario.txt"
    rm -rf "$WORK/events"
    rm -f "$TRACE" "$FLASH"/*
}

# fire EVENT: sets off the scenario's events that wait for the file
# events/EVENT (`attach veltaro when=events/plug`), once the test has seen
# what has to come first. The simulator looks for the file whenever the
# program enters the simulated bus (the usbfs device server every 20 ms).
fire() { mkdir -p "$WORK/events" && : >"$WORK/events/$1"; }

# start_app SCENARIO-TEXT: starts the program against a simulated bus described
# by the scenario text; sets APP_PID. The transcript goes to $TRACE, the flash
# contents to $FLASH when the program ends, the log of the update under
# $STATE_HOME (never into the home folder of whoever runs the tests). With
# VELTARO_USBFS naming the usbfs device server, the program runs on the
# system's libusb under that server (APP_PID is then the server's, which ends
# with the program and passes its exit status on); USBFS_OPTIONS go to the
# server, and APP_PREFIX comes before the program (e.g. to run it as another user).
start_app() {
    : "${VELTARO_APP:?VELTARO_APP must name the built program}"
    use_scenario "$1"
    check_wm
    if [ -n "${VELTARO_USBFS:-}" ]; then
        # shellcheck disable=SC2086
        XDG_STATE_HOME="$STATE_HOME" "$VELTARO_USBFS" --scenario "$WORK/scenario.txt" --trace "$TRACE" --out "$FLASH" ${USBFS_OPTIONS:-} \
            -- ${APP_PREFIX:-} "$VELTARO_APP" >"$WORK/app.log" 2>&1 &
        APP_PID=$!
        return
    fi
    : "${VELTARO_DROPIN:?VELTARO_DROPIN must name the simulated libusb folder}"
    LD_LIBRARY_PATH="$VELTARO_DROPIN${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    DFUSIM_SCENARIO="$WORK/scenario.txt" DFUSIM_TRACE="$TRACE" DFUSIM_OUT="$FLASH" XDG_STATE_HOME="$STATE_HOME" \
        "$VELTARO_APP" >"$WORK/app.log" 2>&1 &
    APP_PID=$!
}

app_log() { cat "$WORK/app.log" >&2; }

# client_origin W: "x y" of the window's client area on the screen.
client_origin() { set -- $(geometry "$1"); echo "$1 $2"; }

# click_update W: clicks the middle of the "Update" button.
click_update() { xdotool mousemove --window "$1" 200 177 click 1; }

# start_update W: clicks "Update" until the update has visibly started: the
# detected text has gone (a window manager may still be placing a new window
# when the first click comes, as a user might miss the button once). Never
# clicks again once a final dialog is up: its OK lies where the button was.
start_update() {
    for _ in 1 2 3; do
        final_dialog_up && return 0
        click_update "$1"
        STATUS=
        within 3 update_under_way "$1" && return 0
        # Click again only while the status line plainly still waits for the
        # click: the final dialog's OK may lie where the button was.
        echo "$STATUS" | grep -q "detected" || return 0
    done
    return 1
}

# final_dialog_up: "Update Complete" or "Update Failed" is on the screen.
final_dialog_up() { xdotool search --onlyvisible --name '^Update (Complete|Failed)$' >/dev/null 2>&1; }

# update_under_way W: the final dialog is up, or the status line (left in
# STATUS) reads something other than the detected text.
update_under_way() {
    final_dialog_up && return 0
    STATUS=$(status_text "$1")
    [ -n "$STATUS" ] && ! echo "$STATUS" | grep -q "detected"
}

# ocr IMAGE ARG...: tesseract on one thread. It is an OpenMP program that
# starts a thread per core and spins them while it waits: thirty readings side
# by side (a dozen tests polling their status lines) took a minute instead of
# a third of a second on a 15-core machine.
ocr() { OMP_THREAD_LIMIT=1 tesseract "$@"; }

# read_pixels IMAGE ARGS...: tesseract's reading (with ARGS) of IMAGE, a
# picture without metadata (PPM), prepared by `convert` with the options
# PREPARE names; the same pixels read the same way are read once per test.
# Polling a line that has not changed yet is then a screenshot, not a
# reading: tesseract takes four fifths of a look's time.
read_pixels() {
    local image=$1 key; shift
    key=$(md5sum <"$image" | cut -c1-32)-$(printf '%s ' "$PREPARE" "$@" | cksum | cut -d' ' -f1)
    mkdir -p "$WORK/readings"
    if [ ! -f "$WORK/readings/$key" ]; then
        # shellcheck disable=SC2086
        convert "$image" $PREPARE "$WORK/reading.png" &&
            ocr "$WORK/reading.png" - "$@" 2>/dev/null >"$WORK/readings/$key.new" &&
            mv "$WORK/readings/$key.new" "$WORK/readings/$key" || return 1
    fi
    cat "$WORK/readings/$key"
}

# ocr_region X Y WIDTH HEIGHT: the text in that part of the screen, light text
# on a dark ground, as one line.
ocr_region() {
    import -window root -crop "$3x$4+$1+$2" +repage "$WORK/crop.ppm" 2>/dev/null || return 1
    PREPARE="-colorspace Gray -negate -resize 400% -threshold 60% -bordercolor white -border 20" \
        read_pixels "$WORK/crop.ppm" --psm 7 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

# status_text W: the panel's status line as read from the screen.
status_text() { set -- $(client_origin "$1"); ocr_region "$1" $(( $2 + 90 )) 400 20; }

# wait_status W PATTERN SECONDS: waits until the status line matches the grep
# pattern; prints what was read last. Fails after SECONDS.
wait_status() { within "$3" status_matches "$1" "$2"; }
status_matches() { STATUS=$(status_text "$1"); echo "$STATUS" | grep -qE "$2"; }

# dialog_text D: all lines of text in the dialog window D, joined by blanks
# (its light grey ground made dark first, so the same preparation works).
dialog_text() {
    set -- $(geometry "$1")
    import -window root -crop "$3x$4+$1+$2" +repage "$WORK/dialog.ppm" 2>/dev/null || return 1
    PREPARE="-colorspace Gray -resize 300% -threshold 50% -bordercolor white -border 20" \
        read_pixels "$WORK/dialog.ppm" --psm 6 | tr -s ' \n' ' '
}

# wait_dialog_text D PATTERN SECONDS: reads the dialog until its text matches
# the grep -E pattern; DIALOG_TEXT holds what was read last. A window may be
# mapped before it is painted: on a loaded machine the first look can still
# find the panel underneath it.
wait_dialog_text() { within "$3" dialog_matches "$1" "$2"; }
dialog_matches() { DIALOG_TEXT=$(dialog_text "$1"); echo "$DIALOG_TEXT" | grep -Eq "$2"; }

# dismiss_dialog D: presses OK on the dialog (Return, as a user at the keyboard).
# xdotool presses through the X server when D has the focus, but sends the
# release to D itself, which may be gone by then: the server would keep Return
# down and repeat it into whatever window takes the focus next (the next run's
# final dialog, which then closes at once). So the key is released through the
# server as well, as a real keyboard does.
dismiss_dialog() { xdotool key --window "$1" Return 2>/dev/null; xdotool keyup Return 2>/dev/null; }

# flash_holds_image: the simulated flash starts with exactly the image and is
# erased (0xFF) after it, as far as the dump goes.
flash_holds_image() {
    dump=$FLASH/veltaro-08000000.bin
    [ -f "$dump" ] || { echo "no flash dump in $FLASH: $(ls "$FLASH")"; return 1; }
    size=$(stat -c %s "$IMAGE")
    cmp -n "$size" "$dump" "$IMAGE" || return 1
    rest=$(tail -c +$(( size + 1 )) "$dump" | tr -d '\377' | wc -c)
    [ "$rest" -eq 0 ] || { echo "$rest bytes after the image are not erased"; return 1; }
}

# dnload_requests: the DfuSe commands and data blocks of the transcript, one
# line each: "erase ADDRESS", "address ADDRESS", "block N LENGTH".
dnload_requests() {
    sed -n 's/^[^ ]* DNLOAD wValue=\([0-9]*\) wIndex=[0-9]* len=\([0-9]*\)\( data=\([0-9a-f ]*\)\)\{0,1\}.* -> [0-9]*$/\1 \2 \4/p' "$TRACE" |
    awk '$1 == 0 && $3 == "41" { printf "erase %s%s%s%s\n", $7, $6, $5, $4; next }
         $1 == 0 && $3 == "21" { printf "address %s%s%s%s\n", $7, $6, $5, $4; next }
         { printf "block %s %s\n", $1, $2 }'
}

# expected_dnload_requests SECTOR-SIZE [BLOCK-SIZE]: the commands that write
# the image from 0x08000000: every sector the image touches erased once, in
# order, then each block of at most BLOCK-SIZE (default 2048) bytes sent as
# block 2 after pointing at its address.
expected_dnload_requests() {
    size=$(stat -c %s "$IMAGE")
    awk -v size="$size" -v sector="$1" -v block="${2:-2048}" 'BEGIN {
        for (a = 0; a < size; a += sector) printf "erase %08x\n", 134217728 + a
        for (a = 0; a < size; a += block) {
            printf "address %08x\n", 134217728 + a
            printf "block 2 %d\n", (size - a < block ? size - a : block)
        } }'
}

# ---------------------------------------------------------------- the keyboard
# wait_focus W [seconds]: waits until W has the keyboard focus (the window
# manager gives it to a new window), so that keys pressed through the server
# reach it.
wait_focus() { within "${2:-10}" has_focus "$1"; }
has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }

# press W KEY...: presses and releases each key through the server, as a real
# keyboard does, while W has the focus.
press() {
    w=$1; shift
    wait_focus "$w" 5 || fail "window $w does not take the keyboard focus (focus is on $(xdotool getwindowfocus))"
    # The keys come a typist's tenth of a second apart.
    for k in "$@"; do xdotool key "$k"; sleep 0.1; done
}

# pixel W X Y: "R G B" of the window's pixel at client coordinates X, Y.
pixel() {
    set -- $(client_origin "$1") "$2" "$3"
    import -window root -crop "1x1+$(( $1 + $3 ))+$(( $2 + $4 ))" +repage -depth 8 txt:- 2>/dev/null |
        sed -n 's/^0,0: (\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# focus_outline W: true while the focus outline is drawn on "Update": the
# ring just inside the button's top and bottom edges is white.
focus_outline() {
    fw=$1
    for y in 166 187; do
        set -- $(pixel "$fw" 200 "$y")
        [ "${1:-0}" -ge 230 ] && [ "${2:-0}" -ge 230 ] && [ "${3:-0}" -ge 230 ] || return 1
    done
}

# device_opened: the program has opened a simulated device.
device_opened() { grep -q "OPEN" "$TRACE" 2>/dev/null; }

# requests_sent: anything at all has reached the simulated bus's devices.
requests_sent() { [ -s "$TRACE" ]; }

# blocks_written N: at least N blocks of the image have been written.
blocks_written() { [ "$(grep -c 'DNLOAD wValue=2 ' "$TRACE" 2>/dev/null)" -ge "$1" ]; }

# ready_for_keys D: the dialog D has the keyboard focus, so that a key
# pressed through the server reaches it.
ready_for_keys() { has_focus "$1"; }

# no_update_started W TEXT-PATTERN: for half a second no device is opened, and
# then the status line still matches.
no_update_started() {
    ! within 0.5 device_opened || return 1
    wait_status "$1" "$2" 1
}

# shot W FILE: a PNG of the window's client area, if FILE is not empty.
shot() {
    [ -n "$2" ] || return 0
    set -- $(geometry "$1") "$2"
    import -window root -crop "$3x$4+$1+$2" +repage "$5"
}
