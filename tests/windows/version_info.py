#!/usr/bin/env python3
"""Prints a Windows version resource (VS_VERSIONINFO, as `wrestool -x --raw
--type=16` gives it) as text, one fact per line, so that a test can compare
the whole block with what it must be.

Every node is: WORD length, WORD value length, WORD type (1 text, 0 binary),
a NUL-terminated UTF-16 key, padding to 32 bits, the value, padding, then the
children up to `length`. Text values are shown with repr(), so a stray NUL
(a string that ends in its own terminator plus the one the compiler adds)
shows up as '\\x00'."""

import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def align4(offset):
    return (offset + 3) & ~3


def parse_node(data, offset):
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = align4(key_end + 2)
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[position:position + value_size]
    position = align4(position + value_size)
    children = []
    while position < end:
        child, child_end = parse_node(data, position)
        children.append(child)
        position = align4(child_end)
    return (key, value_type, value, children), end


def text(value):
    decoded = value.decode("utf-16-le")
    # One terminator belongs to the format; anything else is shown.
    return decoded[:-1] if decoded.endswith("\0") else decoded + "<no terminator>"


def version(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def describe(data):
    (key, _, value, children), end = parse_node(data, 0)
    lines = ["block %s" % key]
    if end != len(data):
        lines.append("trailing bytes: %d" % (len(data) - end))
    fields = struct.unpack_from("<13I", value)
    if fields[0] != FIXED_SIGNATURE:
        lines.append("fixed part: bad signature 0x%08X" % fields[0])
    lines.append("fixed FileVersion %s" % version(fields[2], fields[3]))
    lines.append("fixed ProductVersion %s" % version(fields[4], fields[5]))
    lines.append("fixed FileFlagsMask 0x%X FileFlags 0x%X FileOS 0x%X FileType 0x%X FileSubtype 0x%X"
                 % fields[6:11])
    for child_key, _, _, tables in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, strings in tables:
                lines.append("StringFileInfo %s" % table_key)
                for name, _, string_value, _ in strings:
                    lines.append("  %s = %r" % (name, text(string_value)))
        elif child_key == "VarFileInfo":
            for var_key, _, var_value, _ in tables:
                pairs = struct.unpack("<%dH" % (len(var_value) // 2), var_value)
                lines.append("VarFileInfo %s %s" % (var_key, " ".join(
                    "0x%04X/%d" % pair for pair in zip(pairs[::2], pairs[1::2]))))
        else:
            lines.append("unknown block %s" % child_key)
    return "\n".join(lines)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as source:
        print(describe(source.read()))
