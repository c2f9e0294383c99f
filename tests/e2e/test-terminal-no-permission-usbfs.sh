#!/bin/sh
# The terminal mode run by a user who may not use the instrument's USB node
# (no udev rule): standard error says "Update Failed", the no-permission text
# and what to do about it; no request reaches the instrument; exit status 4.
# That user may not make the log's folder either (the test's folder is
# root's): the last line says no log was written, and why, instead of naming
# a file that does not exist.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
: "${VELTARO_USBFS:?VELTARO_USBFS must name the usbfs device server}"
use_work
chmod 755 "$WORK"
USBFS_OPTIONS=--private-nodes
APP_PREFIX="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
run_terminal 60 "timescale 0
device veltaro" --terminal --yes
exits_with 4 "no permission"
# libusb's own error lines (the program lets it report errors) may come first.
grep -v '^libusb: ' "$ERR" >"$WORK/report.txt"
head -n 4 "$WORK/report.txt" >"$WORK/failure.txt"
lines_are "$WORK/failure.txt" "standard error" \
    "Update Failed" \
    "No permission to use the Veltaro's USB connection." \
    "Install the updater's package, which brings the udev rule (for a build from source, see the README), then unplug and re-plug the Veltaro, or run the updater as a user with access." \
    "What to do: Install the updater's Debian package (it brings the rule) or, for a build from source, the rule in the README (\"On a real instrument\"); unplug and re-plug the Veltaro and run the updater again."
[ "$(sed -n 5p "$WORK/report.txt")" = "No log was written: $STATE_HOME could not be made (Permission denied)." ] ||
    fail "standard error does not say that no log was written, and why"
[ ! -e "$STATE_HOME" ] || fail "a log folder was made: $(ls -lR "$STATE_HOME")"
grep -Eq "CLAIM|GETSTATUS|DNLOAD" "$TRACE" 2>/dev/null && fail "requests reached the instrument: $(head -n 1 "$TRACE")"
echo PASS
