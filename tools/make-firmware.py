#!/usr/bin/env python3
"""Writes the stand-in firmware image: a deterministic raw Cortex-M flash image.

The layout is what a real image linked for flash at 0x08000000 looks like:
a vector table (initial stack pointer in RAM, reset handler and the other
handlers in flash with the Thumb bit set), then code-like bytes. The bytes are
pseudo-random but fixed, so that a block written to the wrong place, written
twice or not written at all shows up when the flash is compared with it.

Usage: tools/make-firmware.py [output]   (default resources/firmware.bin)
"""
import struct
import sys

SIZE = 71868
FLASH = 0x08000000
STACK_TOP = 0x20004000          # end of 16 KB of RAM
VECTORS = 48                    # Cortex-M0 core vectors plus peripheral IRQs
RESET_HANDLER = FLASH + VECTORS * 4 + 0x40


def image():
    vectors = [STACK_TOP, RESET_HANDLER | 1]
    # Every other handler points at a default handler just after reset.
    vectors += [(RESET_HANDLER + 0x20) | 1] * (VECTORS - 2)
    out = bytearray(struct.pack("<%dI" % VECTORS, *vectors))
    state = 0x5EED1234
    while len(out) < SIZE:
        # xorshift32: fixed, fast, and no byte value is favoured.
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    return bytes(out[:SIZE])


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "resources/firmware.bin"
    with open(path, "wb") as f:
        f.write(image())


if __name__ == "__main__":
    main()
