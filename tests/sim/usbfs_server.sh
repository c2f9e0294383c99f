#!/usr/bin/env bash
# The usbfs device server as a wrapper around its client: the client's exit
# status comes back unchanged (128 + the signal when a signal ended it), the
# client finds the testbed and umockdev's preload and nothing on
# LD_LIBRARY_PATH, and a scenario that cannot be used ends the server with 70
# before any client runs.
# Usage: usbfs_server.sh <dfusim_usbfs> <work dir>
set -uo pipefail
server=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
printf 'timescale 0\ndevice veltaro\n' > good.txt
printf 'device veltaro profile=nonsense\n' > bad.txt
failures=0

# want STATUS SCENARIO COMMAND...: the server run with that scenario and client ends with STATUS.
want() {
    local status=$1 scenario=$2; shift 2
    LD_LIBRARY_PATH=/nowhere "$server" --scenario "$scenario" -- "$@" > out.log 2>&1
    local got=$?
    if [ "$got" != "$status" ]; then
        echo "FAIL: '$*' with $scenario: exit status $got, want $status" >&2
        cat out.log >&2
        failures=$((failures + 1))
    fi
}

#    status  scenario  client
want 0       good.txt  true
want 7       good.txt  sh -c 'exit 7'
want 143     good.txt  sh -c 'kill -TERM $$'
want 127     good.txt  /nonexistent/program
want 0       good.txt  sh -c 'test -z "${LD_LIBRARY_PATH:-}" && test -d "$UMOCKDEV_DIR/dev/bus/usb/001" && case "$LD_PRELOAD" in *libumockdev-preload.so.0*) ;; *) exit 1 ;; esac'
want 0       good.txt  sh -c 'test -c /dev/null && test -e /dev/bus/usb/001/001 && test -s /sys/bus/usb/devices/1-1/descriptors'
want 70      bad.txt   touch ran-with-a-bad-scenario

[ ! -e ran-with-a-bad-scenario ] || { echo "FAIL: a client ran although the scenario cannot be used" >&2; failures=$((failures + 1)); }
[ "$failures" = 0 ] && echo PASS
