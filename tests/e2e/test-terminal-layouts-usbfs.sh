#!/bin/sh
# Two boot-loader layouts met in the field, from the terminal. The L0's ROM
# writes its 128-byte pages without a unit ("1536*128g"): the update erases
# each page the image needs and writes it in 128-byte blocks from 0x08000000,
# ends with "Update Complete" and exit status 0, and the flash holds exactly
# the image. A boot loader whose first pages are read-only
# ("12*001Ka,116*001Kg") would put the image where it never runs: the update
# fails with 0x235 and what to do, before anything is erased or written, and
# the flash keeps what it held. On the system's libusb, through the usbfs
# device server: the L0's 1124 steps at the engine's pace take about a minute,
# once is enough.
set -u
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/terminal-lib.sh"
: "${VELTARO_USBFS:?VELTARO_USBFS must name the usbfs device server}"
use_work

# ---- the L0: no unit, bytes
run_terminal 120 "timescale 0
device veltaro profile=l0" --terminal --yes
exits_with 0 "the L0's update"
said "$OUT" '^Update Complete$' || fail "standard output never said Update Complete"
flash_holds_image || fail "the L0's flash does not hold exactly the image"
dnload_requests >"$WORK/got.txt"
expected_dnload_requests 128 128 >"$WORK/want.txt"
diff "$WORK/want.txt" "$WORK/got.txt" >&2 || fail "the L0's erase and program requests differ from the expected sequence"
echo "L0, 128-byte pages without a unit: complete"

# ---- read-only first pages
OLD=$WORK/old-firmware.bin
yes 'Veltaro firmware 1.9.7, the old one. ' | head -c 131072 >"$OLD"
rm -rf "$FLASH"
run_terminal 60 "timescale 0
device veltaro profile=read-only-first
load veltaro 0x08000000 $OLD" --terminal --yes
exits_with 1 "read-only first pages"
lines_are "$ERR" "standard error" \
    "Update Failed" \
    "Guru meditation 0x235." \
    "What to do: Check that only the Veltaro is connected and that it is in its own boot loader; if it was, send the log to support." \
    "The log of this update: $(update_log)"
! said "$TRACE" ' DNLOAD ' || fail "a download reached the boot loader: $(grep -m 1 ' DNLOAD ' "$TRACE")"
cmp "$FLASH/veltaro-08000000.bin" "$OLD" || fail "the flash changed"
grep -q '^layout: "@Internal Flash  /0x08000000/12\*001Ka,116\*001Kg"$' "$(update_log)" || fail "the log does not name the layout"
echo "read-only first pages: refused before anything was erased"
echo PASS
