#!/bin/sh
# run-with-xvfb.sh COMMAND...: runs COMMAND with DISPLAY set to an X server of
# its own (no window manager), which ends with it. The server keeps what its
# clients made known (atoms) when the last one leaves.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/veltaro-x11.XXXXXX")
exec 9>"$dir/display"
Xvfb -displayfd 9 -screen 0 1280x800x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
[ -s "$dir/display" ] || { echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
DISPLAY=:$(cat "$dir/display") "$@"
