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
install_packages chromium
command -v npm >/dev/null || { echo "npm is missing (node and npm run the browser tests)" >&2; exit 1; }
"$ROOT/tools/build-web.sh" build
SITE=$ROOT/build-web/site
(cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

WORK=$(mktemp -d /tmp/veltaro-web.XXXXXX)
SHOTS=$ROOT/build-web/shots
mkdir -p "$SHOTS"
cleanup() { rm -f "$POLICY"; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$(dirname "$POLICY")"
cat >"$POLICY" <<JSON
{"WebUsbAllowDevicesForUrls": [{"devices": [{"vendor_id": 1155, "product_id": 57105}],
                                "urls": ["http://127.0.0.1:$PORT"]}]}
JSON

FAILED=0 PASSED=0
fail() { echo "FAIL $CASE: $*"; FAILED=$((FAILED + 1)); }

# run_case NAME SCENARIO-TEXT: the page's scenario NAME against that instrument.
run_case() {
    CASE=$1
    FLASH=$WORK/$CASE.out TRACE=$WORK/$CASE.trace RESULT=$WORK/$CASE.json
    mkdir -p "$FLASH"
    printf '%s\n' "$2" >"$WORK/$CASE.scenario"
    local rc=0
    NODE_PATH=$HERE/node_modules VELTARO_WEB_PORT=$PORT "$SERVER" --scenario "$WORK/$CASE.scenario" \
        --out "$FLASH" --trace "$TRACE" -- node "$HERE/page-test.js" "$CASE" "$SITE" "$SHOTS" >"$WORK/$CASE.log" 2>&1 || rc=$?
    tail -n 1 "$WORK/$CASE.log" >"$RESULT"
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

check_update() { flash_holds_image && quiet_console; }

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(update)
for c in "${cases[@]}"; do
    case "$c" in
        update) run_case update "timescale 0
device veltaro" ;;
        *) echo "no scenario $c" >&2; exit 2 ;;
    esac
done
echo "browser: $PASSED passed, $FAILED failed (screenshots in ${SHOTS#"$ROOT"/})"
[ "$FAILED" -eq 0 ]
