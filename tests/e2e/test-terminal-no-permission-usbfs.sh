#!/bin/sh
# The terminal mode run by a user who may not use the instrument's USB node
# (no udev rule): standard error says "Update Failed", the no-permission text
# and what to do about it; no request reaches the instrument; exit status 4.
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
    "What to do: Install the updater's Debian package (it brings the rule) or, for a build from source, the rule in the README (\"On a real instrument\"); unplug and re-plug the Veltaro and run the updater again. Logged in over SSH or without a desktop: the rule gives the Veltaro to the group plugdev, so run sudo adduser \$USER plugdev once, then log in again."
sed -n 5p "$WORK/report.txt" | grep -q "^The log of this update: " || fail "standard error does not say where the log is"
grep -Eq "CLAIM|GETSTATUS|DNLOAD" "$TRACE" 2>/dev/null && fail "requests reached the instrument: $(head -n 1 "$TRACE")"
echo PASS
