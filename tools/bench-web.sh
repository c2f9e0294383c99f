#!/usr/bin/env bash
# What the web page costs: every file it loads, compressed as a server sends
# it (gzip -9); the time from navigation to the engine's first search text;
# and a whole update through chromium's WebUSB against the simulated
# instrument at the real part's flash timings, beside the terminal mode's on
# the same device in the same run.
# Usage: tools/bench-web.sh   (the plain build's program and dfusim_usbfs must be built)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"
SERVER=$ROOT/build/bin/dfusim_usbfs APP=$ROOT/build/bin/VeltaroFirmwareUpdater
for f in "$SERVER" "$APP"; do [ -x "$f" ] || { echo "missing $f: ./dev build plain" >&2; exit 1; }; done
install_packages chromium jq
"$ROOT/tools/build-web.sh" build >/dev/null
SITE=$ROOT/build-web/site
(cd "$ROOT/tests/web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
WORK=$(mktemp -d /tmp/veltaro-web-bench.XXXXXX)
POLICY=/etc/chromium/policies/managed/veltaro-firmware-updater-web-test.json
trap 'rm -f "$POLICY"; rm -rf "$WORK"' EXIT
mkdir -p "$(dirname "$POLICY")"
echo '{"WebUsbAllowDevicesForUrls": [{"devices": [{"vendor_id": 1155, "product_id": 57105}], "urls": ["http://127.0.0.1:8765"]}]}' >"$POLICY"
printf 'device veltaro\n' >"$WORK/scenario"

echo "the page's files, as sent compressed (gzip -9):"
total=0
for f in "$SITE"/*; do
    z=$(gzip -9nc "$f" | wc -c)
    total=$((total + z))
    printf '  %-12s %7d bytes, %7d compressed\n' "$(basename "$f")" "$(stat -c %s "$f")" "$z"
done
printf '  %-12s %7s        %7d compressed (%d KB; at most 512 KB)\n' all "" "$total" $((total / 1024))

# Three of each, alternating, on the same simulated device; the medians.
web=() term=() nav=()
for i in 1 2 3; do
    NODE_PATH=$ROOT/tests/web/node_modules "$SERVER" --scenario "$WORK/scenario" -- \
        node "$ROOT/tests/web/page-test.js" bench "$SITE" "$WORK" >"$WORK/page.log" 2>&1 ||
        { tail -n 20 "$WORK/page.log"; exit 1; }
    web+=("$(tail -n 1 "$WORK/page.log" | jq .updateMs)")
    nav+=("$(tail -n 1 "$WORK/page.log" | jq '.searchTextMs | floor')")
    t0=$(date +%s%N)
    "$SERVER" --scenario "$WORK/scenario" -- env XDG_STATE_HOME="$WORK/state" "$APP" --terminal --yes --plain \
        >"$WORK/terminal.log" 2>&1 || { tail -n 5 "$WORK/terminal.log"; exit 1; }
    term+=("$(( ($(date +%s%N) - t0) / 1000000 ))")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
w=$(median "${web[@]}") t=$(median "${term[@]}") n=$(median "${nav[@]}")
echo "from navigation to the engine's first search text: $n ms (runs: ${nav[*]}; under 300 ms)"
echo "a whole update: the page $w ms from the click (runs: ${web[*]}), the terminal mode $t ms from its start (runs: ${term[*]})"
awk -v w="$w" -v t="$t" 'BEGIN { printf "the page takes %.2f times the terminal mode'"'"'s time (at most 1.2)\n", w / t }'
