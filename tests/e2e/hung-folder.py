#!/usr/bin/env python3
# hung-folder.py FOLDER READY: mounts on FOLDER a file system that answers its
# start and then reads no request, as a home folder on a network or FUSE file
# system that has stopped answering: whatever looks into FOLDER waits. (A
# request left unread can still be given up by a fatal signal, as with a
# server that is stuck; one read and never answered could not, and a program
# whose thread waits on it could not end.) READY is written once it is mounted; exit status 77 when it cannot be (mounting
# needs root). On SIGTERM the folder is unmounted first (what comes next sees
# the folder as it was) and the file system then goes away, so that every
# request still waiting on it fails.
import ctypes, os, signal, struct, sys

folder, ready = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
try:
    device = os.open("/dev/fuse", os.O_RDWR)
except OSError:
    sys.exit(77)
options = "fd=%d,rootmode=40000,user_id=%d,group_id=%d" % (device, os.geteuid(), os.getegid())
if libc.mount(b"hung", folder.encode(), b"fuse.hung", 0, options.encode()) != 0:
    sys.exit(77)

stopping = False
def stop(*_):
    global stopping
    stopping = True
signal.signal(signal.SIGTERM, stop)
with open(ready, "w") as f:
    f.write("mounted\n")

# The start, which the kernel sends first: major 7, minor 22, the short
# reply every kernel takes.
request = os.read(device, 1 << 21)
length, opcode, unique = struct.unpack_from("<IIQ", request)
init = struct.pack("<IIIIHHI", 7, 22, 0, 0, 0, 0, 4096)
os.write(device, struct.pack("<IiQ", 16 + len(init), 0, unique) + init)
while not stopping:
    signal.pause()

MNT_DETACH = 2
libc.umount2(folder.encode(), MNT_DETACH)
os.close(device)
