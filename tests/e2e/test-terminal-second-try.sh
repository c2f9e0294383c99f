#!/bin/sh
# A failed update from the terminal is never the end. The instrument is
# unplugged as the 10th block goes out: standard error says "Update Failed",
# the phase's failure text, what to do about it and where the log is, and the
# program ends with exit status 1, the flash half-written. Plugged in again
# (the flash as it was left), a second run completes with exit status 0 and
# the flash then holds exactly the image, written again from the start.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
use_work

KEPT=$WORK/veltaro.flash
OLD=$WORK/old-firmware.bin
yes 'Veltaro firmware 1.9.7, the old one. ' | head -c 131072 >"$OLD"
SIZE=$(stat -c %s "$IMAGE")

run_terminal 60 "timescale 0
device veltaro
load veltaro 0x08000000 $OLD
flash veltaro $KEPT
fault veltaro Unplug request=Block n=10" --terminal --yes
exits_with 1 "unplugged while programming"
lines_are "$ERR" "standard error after the unplug" \
    "Update Failed" \
    "Guru meditation 0x420." \
    "What to do: Check the cable, put the Veltaro back into its boot loader and run the updater again." \
    "The log of this update: $(update_log)"
said "$OUT" '^Programming \.\.\.$' || fail "standard output never said Programming"
! said "$OUT" 'Update Complete' || fail "standard output says the update completed"
tail -n 1 "$(update_log)" | grep -q "outcome: Update Failed (in Programming): Guru meditation 0x420." ||
    fail "the log ends '$(tail -n 1 "$(update_log)")'"
[ -f "$KEPT" ] || fail "the instrument's flash was not kept"
cmp -s -n $(( 9 * 2048 )) "$KEPT" "$IMAGE" || fail "the first nine blocks of the flash are not the image's"
! cmp -s -n "$SIZE" "$KEPT" "$IMAGE" || fail "the flash already holds the whole image"

# Plugged in again: the same flash, a fresh boot loader.
run_terminal 60 "timescale 0
device veltaro
load veltaro 0x08000000 $OLD
flash veltaro $KEPT" --terminal --yes
exits_with 0 "the second run"
[ ! -s "$ERR" ] || fail "the second run wrote to standard error"
tail -n 3 "$OUT" >"$WORK/outcome.txt"
lines_are "$WORK/outcome.txt" "the second run's outcome" \
    "Update Complete" \
    "Veltaro firmware successfully updated to version 2.0.2." \
    "Switch the Veltaro off and on again to complete the Update."
cmp -s -n "$SIZE" "$KEPT" "$IMAGE" || fail "after the second run the flash does not hold the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 2048 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "the second run's erase and program requests differ from a whole update"
echo PASS
