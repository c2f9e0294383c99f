#!/usr/bin/env bash
# The web page in a real browser: the module built once, Debian's chromium
# (headless) driven by playwright-core, the simulated instrument presented to
# chromium's own WebUSB stack by dfusim_usbfs under umockdev, granted to the
# test's origin by chromium's WebUsbAllowDevicesForUrls policy. Each scenario
# is one page load in one browser; the page's side is judged by
# page-test.js, the simulated flash and the transcript here.
# Usage: tests/web/run.sh [SCENARIO...]   (the plain build's dfusim_usbfs must be built)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
. "$ROOT/tools/common.sh"
SERVER=$ROOT/build/bin/dfusim_usbfs
IMAGE=$ROOT/resources/firmware.bin
POLICY=/etc/chromium/policies/managed/veltaro-firmware-updater-web-test.json
PORT=8765

[ -x "$SERVER" ] || { echo "missing $SERVER: ./dev build plain" >&2; exit 1; }
install_packages chromium jq
command -v npm >/dev/null || { echo "npm is missing (node and npm run the browser tests)" >&2; exit 1; }
# VELTARO_WEB_BUILT=1: the page is built already (./dev test builds it once).
[ "${VELTARO_WEB_BUILT:-0}" = 1 ] || "$ROOT/tools/build-web.sh" build
SITE=$ROOT/build-web/site
(cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

WORK=$(mktemp -d /tmp/veltaro-web.XXXXXX)
SHOTS=$ROOT/build-web/shots
mkdir -p "$SHOTS"
cleanup() { rm -f "$POLICY"; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$(dirname "$POLICY")"
# Each scenario is served on a port of its own, so that nothing one leaves
# behind (a browser still closing, a connection) can reach the next; the
# policy grants the simulated instrument to all of them but NOGRANT_PORT.
# A scenario run once more takes the port 40 above its own.
PORTS="$(seq -s ' ' "$PORT" $((PORT + 19))) $(seq -s ' ' $((PORT + 40)) $((PORT + 59)))"
NOGRANT_PORT=$((PORT + 20))
cat >"$POLICY" <<JSON
{"WebUsbAllowDevicesForUrls": [{"devices": [{"vendor_id": 1155, "product_id": 57105}],
                                "urls": [$(printf '"http://127.0.0.1:%s",' $PORTS | sed 's/,$//')]}]}
JSON

FAILED=0 PASSED=0
fail() { echo "FAIL $CASE: $*"; FAILED=$((FAILED + 1)); }

# run_case NAME SCENARIO-TEXT: the page's scenario NAME against that instrument.
NEXT_PORT=$PORT
run_case() {
    CASE=$1
    local port=${CASE_PORT:-$NEXT_PORT}
    NEXT_PORT=$((NEXT_PORT + 1))
    FLASH=$WORK/$CASE.out TRACE=$WORK/$CASE.trace RESULT=$WORK/$CASE.json
    printf '%s\n' "$2" >"$WORK/$CASE.scenario"
    local rc try
    # Now and then, on a busy machine, chromium's request for the page itself
    # goes unanswered until the navigation's time-out (in the same browser a
    # second load hangs as well): the page's code never ran, so nothing
    # reached the instrument. Such a run alone is made once more, afresh (a
    # new device server, web server and browser), and named.
    for try in 1 2; do
        rm -rf "$FLASH" "$TRACE" "$WORK/$CASE.events"; mkdir -p "$FLASH"
        rc=0
        NODE_PATH=$HERE/node_modules VELTARO_EVENTS=$WORK/$CASE.events VELTARO_WEB_PORT=$port VELTARO_SAVED_LOG=$WORK/saved.log "$SERVER" --scenario "$WORK/$CASE.scenario" \
            --out "$FLASH" --trace "$TRACE" ${SERVER_OPTIONS:-} -- ${AS_USER:-} node "$HERE/page-test.js" "$CASE" "${CASE_SITE:-$SITE}" "$SHOTS" >"$WORK/$CASE.log" 2>&1 || rc=$?
        tail -n 1 "$WORK/$CASE.log" >"$RESULT"
        [ "$rc" -ne 0 ] && [ "$try" = 1 ] && jq -e '(.failure // "" | test("^page\\.goto: Timeout")) and (.status | length == 0)' "$RESULT" >/dev/null 2>&1 || break
        echo "note $CASE: chromium never got the page itself; the scenario is run once more"
        port=$((port + 40))
    done
    if [ "$rc" -ne 0 ]; then
        fail "$(jq -r '.failure // empty' "$RESULT" 2>/dev/null || true)"
        sed 's/^/    /' "$WORK/$CASE.log" | tail -n 20
        return 0
    fi
    local problem
    if problem=$("check_$CASE"); then
        PASSED=$((PASSED + 1)); echo "ok   $CASE"
    else
        fail "$problem"
    fi
}

# flash_holds_image: the simulated flash starts with exactly the image and is
# erased after it, as far as the dump goes.
flash_holds_image() {
    local dump=$FLASH/veltaro-08000000.bin size rest
    [ -f "$dump" ] || { echo "no flash dump ($(ls "$FLASH" | tr '\n' ' '))"; return 1; }
    size=$(stat -c %s "$IMAGE")
    cmp -s -n "$size" "$dump" "$IMAGE" || { echo "the flash does not hold the image"; return 1; }
    rest=$(tail -c +$((size + 1)) "$dump" | tr -d '\377' | wc -c)
    [ "$rest" -eq 0 ] || { echo "$rest bytes after the image are not erased"; return 1; }
}

# The page's console had nothing to complain of (a Content-Security-Policy
# violation, a missing file, a script error).
quiet_console() {
    local complaints
    complaints=$(jq -r '.console[]' "$RESULT")
    [ -z "$complaints" ] || { echo "the console said: $complaints"; return 1; }
}

# No request of the update reached the instrument (the page reads the
# descriptors of a device it is granted, as the kernel does on enumeration).
untouched() {
    local sent
    sent=$(grep -E ' (CLAIM|DNLOAD|UPLOAD|CLRSTATUS|ABORT)' "$TRACE" | head -n 1 || true)
    [ -z "$sent" ] || { echo "a request reached the instrument: $sent"; return 1; }
}
# Nothing was erased: no DfuSe erase command was sent.
nothing_erased() {
    local erase
    erase=$(grep -E 'DNLOAD wValue=0 wIndex=0 len=5 data=41 ' "$TRACE" | head -n 1 || true)
    [ -z "$erase" ] || { echo "an erase was sent: $erase"; return 1; }
}
# The log the owner saved is the desktop program's for the same update: the
# terminal mode's, run against the same instrument, line for line, but for
# the times, the system's name and the USB bus and address (a page cannot
# know them).
same_log_as_desktop() {
    local state=$WORK/state
    "$SERVER" --scenario "$WORK/$CASE.scenario" -- env XDG_STATE_HOME="$state" \
        "$ROOT/build/bin/VeltaroFirmwareUpdater" --terminal --yes --plain >"$WORK/terminal.out" 2>&1 ||
        { echo "the terminal mode failed: $(tail -n 3 "$WORK/terminal.out")"; return 1; }
    normalise() {
        sed -E -e 's/^started: .*/started: TIME/' -e 's/^system: .*/system: SYSTEM/' \
            -e 's/, bus [0-9]+ address [0-9]+,/, bus B address A,/' -e 's/^ *[0-9]+ ms  /T  /' "$1"
    }
    [ "$(jq -r .logName "$RESULT")" = last-update.log ] || { echo "the saved file is named $(jq -r .logName "$RESULT")"; return 1; }
    diff <(normalise "$state/veltaro-firmware-updater/last-update.log") <(normalise "$WORK/saved.log") >"$WORK/log.diff" ||
        { echo "the saved log differs from the desktop program's: $(head -n 8 "$WORK/log.diff")"; return 1; }
}

check_update() { flash_holds_image && quiet_console; }
check_unplug() {
    flash_holds_image && quiet_console &&
    jq -e '.firstMessage | test("^Guru meditation 0x4")' "$RESULT" >/dev/null ||
        { echo "the unplug's text: $(jq -r .firstMessage "$RESULT")"; return 1; }
}
check_several() { untouched && quiet_console; }
check_impossible() { nothing_erased && quiet_console; }
check_nogrant() { [ ! -s "$TRACE" ] || { echo "the page reached the instrument without a grant: $(head -n 1 "$TRACE")"; return 1; }; }
check_nowebusb() {
    [ ! -s "$TRACE" ] || { echo "the page reached the instrument: $(head -n 1 "$TRACE")"; return 1; }
    jq -e '.text | test("Chromium-based browser")' "$RESULT" >/dev/null || { echo "the text: $(jq -r .text "$RESULT")"; return 1; }
}
check_close() { flash_holds_image; }
check_hidden() {
    flash_holds_image && quiet_console &&
    echo "    in front $(jq .frontMs "$RESULT") ms, hidden $(jq .hiddenMs "$RESULT") ms; the page's three 10 ms timers took $(jq .pageTimersMs "$RESULT") ms" >&2
}
check_log() { flash_holds_image && same_log_as_desktop; }
check_axe() { quiet_console; }
check_twotabs() { flash_holds_image && quiet_console; }
check_noaccess() { untouched; }
check_tampered() {
    [ ! -s "$TRACE" ] || { echo "the changed page reached the instrument: $(head -n 1 "$TRACE")"; return 1; }
    jq -e '[.console[] | select(test("integrity"))] | length > 0' "$RESULT" >/dev/null ||
        { echo "no integrity complaint on the console: $(jq -c .console "$RESULT")"; return 1; }
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(update unplug several impossible noaccess nogrant nowebusb close twotabs hidden log axe tampered)
ONE="timescale 0
device veltaro"
for c in "${cases[@]}"; do
    case "$c" in
        update|close|twotabs|hidden|log|axe|nowebusb) run_case "$c" "$ONE" ;;
        # The device nodes root's, the browser another user's: no access.
        noaccess)
            chmod 755 "$WORK"; chmod 777 "$SHOTS"
            SERVER_OPTIONS=--private-nodes AS_USER="setpriv --reuid=nobody --regid=nogroup --clear-groups -- env HOME=$WORK" \
                run_case noaccess "$ONE" ;;
        # Unplugged in the middle of programming, plugged in again later
        # with the flash as it was left.
        unplug) run_case unplug "$ONE
flash veltaro $WORK/unplug.flash
detach veltaro request=150
attach veltaro when=unplug.events/plug" ;;
        several) run_case several "$ONE
device spare serial=FFFFFFFEFFFE" ;;
        # Flash of 8 KB: the image cannot fit.
        impossible) run_case impossible "$ONE
alt veltaro \"@Internal Flash  /0x08000000/04*002Kg\"" ;;
        tampered)
            cp -a "$SITE" "$WORK/tampered"
            echo "// changed on the server" >>"$WORK/tampered/updater.js"
            CASE_SITE=$WORK/tampered run_case tampered "$ONE" ;;
        # Served on an origin the policy grants nothing.
        nogrant) CASE_PORT=$NOGRANT_PORT run_case nogrant "$ONE" ;;
        *) echo "no scenario $c" >&2; exit 2 ;;
    esac
done
echo "browser: $PASSED passed, $FAILED failed (screenshots in ${SHOTS#"$ROOT"/})"
[ "$FAILED" -eq 0 ]
