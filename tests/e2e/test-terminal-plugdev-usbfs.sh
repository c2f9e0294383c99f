#!/bin/sh
# Over SSH, without a desktop session or a seat: the instrument's node as the
# package's udev rule makes it (its GROUP= and MODE=; without them, udev's
# default root:root 0664), and the terminal mode run
# by an unprivileged user in a session of its own with no controlling
# terminal. A member of plugdev updates it (the flash holds exactly the
# image); a user outside the group gets exit status 4 and the advice that
# names the group, and no request reaches the instrument.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
: "${VELTARO_USBFS:?VELTARO_USBFS must name the usbfs device server}"
getent group plugdev >/dev/null || { echo "SKIP: this system has no group plugdev"; exit 0; }
use_work
chmod 755 "$WORK"
rule=${VELTARO_SOURCE:-.}/packaging/70-veltaro-firmware-updater.rules
group=$(sed -n 's/.*\bGROUP="\([^"]*\)".*/\1/p' "$rule")
mode=$(sed -n 's/.*\bMODE="\([0-7]*\)".*/\1/p' "$rule")
USBFS_OPTIONS="--node-group ${group:-root} --node-mode ${mode:-0664}"
advice="What to do: Install the updater's Debian package (it brings the rule) or, for a build from source, the rule in the README (\"On a real instrument\"); unplug and re-plug the Veltaro and run the updater again. Logged in over SSH or without a desktop: the rule gives the Veltaro to the group plugdev, so run sudo adduser \$USER plugdev once, then log in again."

# who | the user's supplementary groups | exit status
while IFS='|' read -r who groups status; do
    rm -rf "$STATE_HOME"; mkdir -p "$STATE_HOME"; chown nobody "$STATE_HOME"
    APP_PREFIX="setsid --wait setpriv --reuid=nobody --regid=nogroup $groups --"
    run_terminal 60 "timescale 0
device veltaro" --terminal --yes
    exits_with "$status" "$who"
    case "$status" in
        0)
            flash_holds_image || fail "$who: the flash does not hold exactly the image"
            tail -n 1 "$STATE_HOME/veltaro-firmware-updater/last-update.log" 2>/dev/null | grep -q "outcome: Update Complete" ||
                fail "$who: no log of the update in the user's \$XDG_STATE_HOME" ;;
        4)
            grep -v '^libusb: ' "$ERR" | sed -n 4p >"$WORK/advice.txt"
            lines_are "$WORK/advice.txt" "$who: the advice" "$advice"
            grep -Eq "CLAIM|GETSTATUS|DNLOAD" "$TRACE" 2>/dev/null && fail "$who: requests reached the instrument: $(head -n 1 "$TRACE")" ;;
    esac
    echo "$who: exit status $status"
done <<'CASES'
a member of plugdev|--groups=plugdev|0
a user outside plugdev|--clear-groups|4
CASES
echo PASS
