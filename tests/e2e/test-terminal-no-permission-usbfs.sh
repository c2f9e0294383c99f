#!/bin/sh
# The terminal mode run by a user who may not use the instrument's USB node
# (no udev rule): standard error says "Update Failed", the no-permission text
# and what to do about it; no request reaches the instrument; exit status 4.
# libusb's own error lines go into the update's log, none onto standard error.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
: "${VELTARO_USBFS:?VELTARO_USBFS must name the usbfs device server}"
use_work
chmod 755 "$WORK"
USBFS_OPTIONS=--private-nodes
APP_PREFIX="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
# The log's folder is the user's own, as a home folder's would be.
mkdir -p "$STATE_HOME"
chown nobody:nogroup "$STATE_HOME"
chmod 700 "$STATE_HOME"
run_terminal 60 "timescale 0
device veltaro" --terminal --yes
exits_with 4 "no permission"
! grep -n 'libusb' "$ERR" >&2 || fail "libusb's own lines are on standard error"
cp "$ERR" "$WORK/report.txt"
head -n 4 "$WORK/report.txt" >"$WORK/failure.txt"
lines_are "$WORK/failure.txt" "standard error" \
    "Update Failed" \
    "No permission to use the Veltaro's USB connection." \
    "Install the updater's package, which brings the udev rule (for a build from source, see the README), then unplug and re-plug the Veltaro, or run the updater as a user with access." \
    "What to do: Install the updater's Debian package (it brings the rule) or, for a build from source, the rule in the README (\"On a real instrument\"); unplug and re-plug the Veltaro and run the updater again. Logged in over SSH or without a desktop: the rule gives the Veltaro to the group plugdev, so run sudo adduser \$USER plugdev once, then log in again."
sed -n 5p "$WORK/report.txt" | grep -q "^The log of this update: " || fail "standard error does not say where the log is"
grep -Eq "CLAIM|GETSTATUS|DNLOAD" "$TRACE" 2>/dev/null && fail "requests reached the instrument: $(head -n 1 "$TRACE")"
# libusb's lines just before the open they explain.
LOG=$(update_log)
[ -f "$LOG" ] || fail "no log at $LOG: $(ls -lR "$STATE_HOME" 2>&1)"
grep -A 1 ' ms  libusb: error \[' "$LOG" >"$WORK/libusb-lines.txt"
grep -q ' ms  libusb: error \[.*\] libusb couldn.t open USB device /dev/bus/usb/[0-9]*/[0-9]*, errno=13$' "$WORK/libusb-lines.txt" ||
    fail "the log does not hold libusb's line about the refused node: $(cat "$LOG")"
grep -A 3 ' ms  libusb: error \[' "$LOG" | grep -q ' ms  open -> LIBUSB_ERROR_ACCESS$' ||
    fail "libusb's lines do not come just before the open: $(cat "$LOG")"
echo PASS
