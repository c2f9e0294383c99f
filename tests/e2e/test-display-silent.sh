#!/bin/sh
# The window program with DISPLAY naming an X server that never answers: one
# that accepts the connection and reads what comes but sends nothing, and one
# that only listens and never accepts, on a local socket and over TCP. The
# program prints its one line and ends with exit 1 within a few seconds,
# instead of waiting for ever for the server's first reply.
set -u
. "$(dirname "$0")/lib.sh"
use_work

# silent_server MODE FAMILY NAME: a server that never answers (MODE accept or
# listen) on a free display number, local (FAMILY unix, under /tmp/.X11-unix
# and in the abstract namespace, where Xlib tries first) or TCP (port 6000
# and up); the display to give the program is written to $WORK/NAME.display
# once it listens. Ends when the test does.
silent_server() {
    python3 - "$1" "$2" "$WORK/$3.display" <<'PY' >"$WORK/$3.log" 2>&1 &
import os, signal, socket, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
mode, family, out = sys.argv[1:]
for n in range(150, 400):
    try:
        if family == "unix":
            path = "/tmp/.X11-unix/X%d" % n
            if os.path.exists(path) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
            abstract = socket.socket(socket.AF_UNIX)
            abstract.bind("\0" + path)
            filed = socket.socket(socket.AF_UNIX)
            filed.bind(path)
            listening, display = [abstract, filed], ":%d" % n
        else:
            tcp = socket.socket(socket.AF_INET)
            tcp.bind(("127.0.0.1", 6000 + n))
            listening, display = [tcp], "127.0.0.1:%d" % n
        break
    except OSError:
        continue
for s in listening:
    s.listen(8)
with open(out + ".new", "w") as f:
    f.write(display)
os.rename(out + ".new", out)
held = []
try:
    while True:
        if mode == "accept":
            for s in listening:
                s.settimeout(0.05)
                try:
                    held.append(s.accept()[0])
                except socket.timeout:
                    pass
        else:
            time.sleep(0.2)
finally:
    if family == "unix":
        os.unlink(path)
PY
    SERVERS="${SERVERS:-} $!"
}
# The servers go before lib.sh's clean-up, which waits for every child.
trap '[ -n "${SERVERS:-}" ] && kill $SERVERS 2>/dev/null; cleanup_x' EXIT

cases="accept-unix accept-tcp listen-unix listen-tcp"
for c in $cases; do silent_server "${c%-*}" "${c#*-}" "$c"; done
for c in $cases; do
    within 30 test -s "$WORK/$c.display" || fail "$c: the silent server did not start: $(cat "$WORK/$c.log")"
done

# All at once: each takes the probe's whole time limit.
for c in $cases; do
    DISPLAY=$(cat "$WORK/$c.display") "$VELTARO_APP" >"$WORK/$c.out" 2>"$WORK/$c.err" </dev/null &
    echo $! >"$WORK/$c.pid"
done
for c in $cases; do
    # Generous beside the probe's 5 s: the machine may be loaded.
    wait_exit "$(cat "$WORK/$c.pid")" 30
    [ "$EXIT_CODE" = 1 ] || fail "$c ($(cat "$WORK/$c.display")): exit status '$EXIT_CODE' (want 1 within 30 s)"
    [ "$(cat "$WORK/$c.err")" = "veltaro-firmware-updater: no display to open the window on; to update from this terminal, run: veltaro-firmware-updater --terminal" ] ||
        fail "$c: stderr reads '$(cat "$WORK/$c.err")'"
    [ ! -s "$WORK/$c.out" ] || fail "$c: stdout is not empty: $(cat "$WORK/$c.out")"
    echo "$c: exit 1 with the line"
done
echo PASS
