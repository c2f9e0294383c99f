#!/bin/sh
# A failed update is never the end. The instrument, old firmware in its
# flash, is unplugged in the middle of an update: the program shows
# "Update Failed" with the phase's failure text and ends with exit code 0,
# leaving the flash half-written. Plugged in again (a fresh boot loader, the
# flash as it was left), a second run of the program completes, and the flash
# then holds exactly the image; the rest of the image's last sector is erased
# and the sectors beyond it still hold the old firmware. Once cut off while
# programming, once while erasing. Prints the timeline of each.
set -u
. "$(dirname "$0")/lib.sh"
use_work

KEPT=$WORK/veltaro.flash      # the instrument's flash between the two runs
OLD=$WORK/old-firmware.bin
FLASH_SIZE=131072             # 64 sectors of 2 KB
SECTOR=2048
size=$(stat -c %s "$IMAGE")
image_end=$(( (size + SECTOR - 1) / SECTOR * SECTOR ))   # the end of the last sector the image touches
yes 'Veltaro firmware 1.9.7, the old one. ' | head -c "$FLASH_SIZE" >"$OLD"

T0=
TIMELINE=
now_ms() { echo $(( ($(date +%s%N) - T0) / 1000000 )); }
mark() { TIMELINE="$TIMELINE$(printf '%8d ms  %s' "$(now_ms)" "$1")
"; }

# slice FILE FROM TO: the bytes [FROM, TO) of FILE.
slice() { tail -c +$(( $2 + 1 )) "$1" | head -c $(( $3 - $2 )); }
# erased FILE FROM TO: those bytes are all 0xFF.
erased() { [ "$(slice "$@" | tr -d '\377' | wc -c)" -eq 0 ]; }
# same FILE OTHER FROM TO: those bytes of the two files are equal.
same() {
    slice "$1" "$3" "$4" >"$WORK/slice-a"
    slice "$2" "$3" "$4" >"$WORK/slice-b"
    [ "$(stat -c %s "$WORK/slice-a")" -eq $(( $4 - $3 )) ] && cmp -s "$WORK/slice-a" "$WORK/slice-b"
}

# no_window: what there is instead of the main window, for the failure report.
no_window() {
    running "$APP_PID" && { echo "the program is running:" >&2; stacks "$APP_PID"; } || echo "the program has ended" >&2
    echo "windows: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' '|')" >&2
}

# run_once FAULT-LINE OUTCOME TEXT-PATTERN: one run of the program against the
# instrument whose flash is kept in $KEPT (old firmware when there is none
# yet), up to its final dialog, OK and its exit.
run_once() {
    start_app "timescale 0
device veltaro
load veltaro 0x08000000 $OLD
flash veltaro $KEPT
$1"
    mark "program started"
    w=$(wait_window "Veltaro Firmware Updater" 60) || { app_log; no_window; fail "$CASE: no main window"; }
    mark "window shown"
    wait_status "$w" "^Veltaro detected" 30 || fail "$CASE: no detected text; status line reads '$STATUS'"
    mark "\"Veltaro detected\" read"
    start_update "$w" || fail "$CASE: the click did not start the update; status line reads '$STATUS'"
    mark "Update clicked (the status line has left the detected text)"
    d=$(wait_window "$2" 60) || { app_log; tail -n 5 "$TRACE" >&2; fail "$CASE: no '$2' dialog"; }
    mark "\"$2\" dialog shown"
    wait_dialog_text "$d" "$3" 15 || fail "$CASE: dialog text is '$DIALOG_TEXT'"
    mark "dialog text read: $(echo "$DIALOG_TEXT" | grep -oE "$3" | sed 's/ *Press OK to exit.*//')"
    dismiss_dialog "$d"
    mark "OK pressed"
    wait_exit "$APP_PID" 15
    [ "$EXIT_CODE" = 0 ] || { app_log; fail "$CASE: exit status '$EXIT_CODE' after OK (want 0 within 15 s)"; }
    mark "program ended, exit code 0"
    [ -f "$KEPT" ] || fail "$CASE: the instrument's flash was not kept"
}

# second_try NAME FAULT-LINE FAILURE-TEXT-PATTERN WRITTEN ERASED-TO: the two
# runs. After the first, the flash holds the image's first WRITTEN bytes,
# is erased up to ERASED-TO and holds the old firmware beyond it.
second_try() {
    CASE=$1
    rm -f "$KEPT"
    T0=$(date +%s%N)
    TIMELINE=
    run_once "$2" "Update Failed" "$3"

    { [ "$4" -eq 0 ] || same "$KEPT" "$IMAGE" 0 "$4"; } || fail "$CASE: the first $4 bytes are not the image's"
    erased "$KEPT" "$4" "$5" || fail "$CASE: the flash is not erased from $4 to $5"
    same "$KEPT" "$OLD" "$5" "$FLASH_SIZE" || fail "$CASE: the old firmware beyond $5 is not intact"
    ! cmp -s "$KEPT" "$OLD" || fail "$CASE: the flash still holds the old firmware"
    ! same "$KEPT" "$IMAGE" 0 "$size" || fail "$CASE: the flash already holds the image"
    mark "flash half-written: image to $4, erased to $5, old firmware beyond"

    # Plugged in again: the same flash file, a fresh boot loader.
    run_once "" "Update Complete" \
        "Veltaro firmware successfully updated to version 2\.0\.2\. Switch the Veltaro off and on again to complete the Update\. Press OK to exit"
    same "$KEPT" "$IMAGE" 0 "$size" || fail "$CASE: after the second run the flash does not hold the image"
    erased "$KEPT" "$size" "$image_end" || fail "$CASE: the rest of the image's last sector is not erased"
    same "$KEPT" "$OLD" "$image_end" "$FLASH_SIZE" || fail "$CASE: the old firmware beyond the image's sectors is not intact"
    mark "flash holds exactly the image ($size bytes; erased to $image_end, old firmware beyond)"
    grep -m 1 ' GETSTATUS ' "$TRACE" | grep -q '\[status=0 .* state=2(dfuIDLE)\]' ||
        fail "$CASE: the instrument plugged in again did not start in dfuIDLE: $(grep -m 1 ' GETSTATUS ' "$TRACE")"
    # The second run wrote the whole image again, from the first sector on.
    dnload_requests >"$WORK/got.txt"
    expected_dnload_requests "$SECTOR" >"$WORK/want.txt"
    diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "$CASE: the second run's erase and program requests differ from a whole update"

    echo "timeline, $CASE:"
    printf '%s' "$TIMELINE"
}

start_x openbox
# Unplugged as the 10th block goes out: nine blocks written, every sector of
# the image erased.
second_try "unplugged while programming (block 10)" "fault veltaro Unplug request=Block n=10" \
    "Guru meditation 0x420\. Press OK to exit" $(( 9 * 2048 )) "$image_end"
# Unplugged as the 20th erase command goes out: nineteen sectors erased.
second_try "unplugged while erasing (erase command 20)" "fault veltaro Unplug request=Command n=20" \
    "Guru meditation 0x300\. Press OK to exit" 0 $(( 19 * SECTOR ))
echo PASS
