#!/usr/bin/env bash
# Runs Debian's dfu-util, unchanged, against the simulated boot loader through
# the drop-in libusb-1.0.so.0: an independent DFU client must list, download,
# upload and leave exactly as with the real device. With DFUSIM_USBFS naming
# the usbfs device server, dfu-util runs on the system's own libusb instead,
# the server answering for the devices.
# Usage: dfu_util_conformance.sh <case> <dfu-util> <drop-in dir> <work dir>
set -euo pipefail

case_name=$1 dfu_util=$2 dropin=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
cd "$work"

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# A sanitizer build of the drop-in needs its runtime loaded first, since
# dfu-util itself is not instrumented.
preload=""
[ -n "${DFUSIM_USBFS:-}" ] || for runtime in libasan libtsan libubsan; do
    path=$(ldd "$dropin/libusb-1.0.so.0" | awk -v r="$runtime" '$1 ~ "^"r"\\." {print $3; exit}')
    [ -n "$path" ] && preload="$path" && break
done

run_dfu_util() {
    if [ -n "${DFUSIM_USBFS:-}" ]; then
        "$DFUSIM_USBFS" --scenario "$work/scenario.txt" --trace "$work/trace.txt" --out "$work/out" \
            -- "$dfu_util" "$@" > "$work/dfu-util.log" 2>&1 || { cat "$work/dfu-util.log" >&2; fail "dfu-util $* exited $?"; }
        return
    fi
    env LD_LIBRARY_PATH="$dropin" ${preload:+LD_PRELOAD="$preload"} \
        ASAN_OPTIONS=detect_leaks=0 \
        DFUSIM_SCENARIO="$work/scenario.txt" DFUSIM_TRACE="$work/trace.txt" DFUSIM_OUT="$work/out" \
        "$dfu_util" "$@" > "$work/dfu-util.log" 2>&1 || { cat "$work/dfu-util.log" >&2; fail "dfu-util $* exited $?"; }
}

# The shipped image size; random contents so that every byte counts.
head -c 71868 /dev/urandom > image.bin

expect_flash_holds_image() {
    local dump="$work/out/veltaro-08000000.bin"
    [ -f "$dump" ] || fail "no memory dump $dump"
    cmp -n 71868 "$dump" image.bin || fail "flash differs from the image"
}

case "$case_name" in
list)
    printf 'timescale 0\ndevice veltaro\n' > scenario.txt
    run_dfu_util -l
    grep -F 'Found DFU: [0483:df11] ver=2200, devnum=1, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/064*0002Kg", serial="FFFFFFFEFFFF"' dfu-util.log \
        || { cat dfu-util.log; fail "alt 0 not listed"; }
    grep -F 'alt=1, name="@Option Bytes  /0x1FFFF800/01*016 e"' dfu-util.log || { cat dfu-util.log; fail "alt 1 not listed"; }
    ;;
download-g4|download-h7|download-l4-stall|download-f7-busy)
    # The field quirks: a transfer size of 1024, status stalls while erasing,
    # dfuDNBUSY again while working. A standard client copes with each.
    profile=${case_name#download-}
    printf 'timescale 0.05\ndevice veltaro profile=%s\nfill veltaro 0x08000000 131072 0x00\n' "$profile" > scenario.txt
    run_dfu_util -a 0 -s 0x08000000 -D image.bin
    grep -q 'File downloaded successfully' dfu-util.log || { cat dfu-util.log; fail "no success message"; }
    expect_flash_holds_image
    case "$profile" in
        g4|h7) ! grep -q 'DNLOAD wValue=[0-9]* wIndex=0 len=2048' trace.txt || fail "a block longer than wTransferSize was sent" ;;
        l4-stall) grep -q 'GETSTATUS .* -> LIBUSB_ERROR_PIPE' trace.txt || fail "no status request was stalled" ;;
        f7-busy) grep -q 'state=4(dfuDNBUSY)' trace.txt || fail "never busy" ;;
    esac
    ;;
download-l0)
    # The L0 writes its 128-byte pages without a unit; a standard client reads
    # them as bytes and erases page by page.
    printf 'timescale 0.05\ndevice veltaro profile=l0\nfill veltaro 0x08000000 131072 0x00\n' > scenario.txt
    run_dfu_util -a 0 -s 0x08000000 -D image.bin
    grep -q 'File downloaded successfully' dfu-util.log || { cat dfu-util.log; fail "no success message"; }
    expect_flash_holds_image
    grep -q 'DNLOAD wValue=0 wIndex=0 len=5 data=41 80 00 00 08 ' trace.txt || fail "the second 128-byte page was not erased on its own"
    ;;
download-read-only-first)
    # A standard client writes where the layout lets it, from the first
    # writable page on; the read-only pages keep what they held.
    printf 'timescale 0.05\ndevice veltaro profile=read-only-first\nfill veltaro 0x08000000 131072 0x00\n' > scenario.txt
    run_dfu_util -a 0 -s 0x08003000 -D image.bin
    grep -q 'File downloaded successfully' dfu-util.log || { cat dfu-util.log; fail "no success message"; }
    dump="$work/out/veltaro-08000000.bin"
    cmp -i 12288:0 -n 71868 "$dump" image.bin || fail "the flash from 0x08003000 differs from the image"
    head -c 12288 /dev/zero > untouched.bin
    cmp -n 12288 "$dump" untouched.bin || fail "a read-only page changed"
    ;;
download-default|download-f4|download-f4-errfirmware)
    profile=${case_name#download-}
    # A twentieth of the real flash times: the hold-offs stay real, the test stays short.
    printf 'timescale 0.05\ndevice veltaro profile=%s\nfill veltaro 0x08000000 131072 0x00\n' "$profile" > scenario.txt
    run_dfu_util -a 0 -s 0x08000000 -D image.bin
    grep -q 'File downloaded successfully' dfu-util.log || { cat dfu-util.log; fail "no success message"; }
    expect_flash_holds_image
    # The sector holding the image's end was erased as a whole; nothing past it was.
    if [ "$profile" = default ]; then
        erased_end=$((36 * 2048))
    else
        erased_end=$((128 * 1024))
    fi
    head -c $((erased_end - 71868)) /dev/zero | tr '\000' '\377' > erased.bin
    cmp -i 71868:0 -n $((erased_end - 71868)) "$work/out/veltaro-08000000.bin" erased.bin \
        || fail "the rest of the last erased sector is not erased"
    if [ "$profile" = default ]; then
        head -c 2048 /dev/zero > untouched.bin
        cmp -i "$erased_end":0 -n 2048 "$work/out/veltaro-08000000.bin" untouched.bin \
            || fail "a sector past the image was erased"
    fi
    grep -q 'GETSTATUS .* state=5(dfuDNLOAD-IDLE)' trace.txt || fail "no completed operation in the trace"
    ;;
upload)
    # Write the image, then start the next run from the flash the first one left.
    printf 'timescale 0\ndevice veltaro\n' > scenario.txt
    run_dfu_util -a 0 -s 0x08000000 -D image.bin
    expect_flash_holds_image
    mv out/veltaro-08000000.bin written-flash.bin
    printf 'timescale 0\ndevice veltaro\nload veltaro 0x08000000 written-flash.bin\n' > scenario.txt
    run_dfu_util -a 0 -s 0x08000000:71868 -U back.bin
    cmp back.bin image.bin || fail "uploaded bytes differ"
    ;;
leave)
    printf 'timescale 0\ndevice veltaro\n' > scenario.txt
    run_dfu_util -a 0 -s 0x08000000:leave
    grep -q 'veltaro LEFT DFU' trace.txt || { cat dfu-util.log trace.txt; fail "the device did not leave DFU"; }
    grep -q 'DNLOAD wValue=[0-9]* wIndex=0 len=0 -> 0' trace.txt || fail "no zero-length download"
    [ -f out/veltaro-08000000.bin ] || fail "memory not written when leaving DFU"
    ;;
same-transcript)
    # The same client against the same devices says the same to them through
    # the server and the system's libusb as through the drop-in: the whole
    # transcripts of a download in 1024-byte blocks and of an upload are equal.
    [ -n "${DFUSIM_USBFS:-}" ] || fail "this case compares the server with the drop-in: set DFUSIM_USBFS"
    printf 'timescale 0\ndevice veltaro transfersize=1024\n' > scenario.txt
    for via in usbfs dropin; do
        rm -f trace.txt
        [ "$via" = usbfs ] || server=$DFUSIM_USBFS DFUSIM_USBFS=
        run_dfu_util -a 0 -s 0x08000000 -D image.bin
        run_dfu_util -a 0 -s 0x08000000:4096 -U "back-$via.bin"
        mv trace.txt "trace-$via.txt"
    done
    DFUSIM_USBFS=$server
    grep -q 'DNLOAD wValue=2 wIndex=0 len=1024 ' trace-dropin.txt || fail "no 1024-byte block in the transcript"
    diff trace-dropin.txt trace-usbfs.txt >&2 || fail "the transcripts through the drop-in and through the server differ"
    cmp back-usbfs.bin back-dropin.bin || fail "the uploads differ"
    ;;
*)
    fail "unknown case"
    ;;
esac
echo "PASS ($case_name)"
