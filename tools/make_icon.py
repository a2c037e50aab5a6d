#!/usr/bin/env python3
"""Draws the product icon: an opaque #10B981 square with a light square mark at
its centre, one quarter of the side. The window icon compiled into the program
(src/app/window_icon.cpp) is the same drawing at 32 pixels.

Usage: tools/make_icon.py SIZE OUT.png
"""
import struct
import sys
import zlib

BACKGROUND = (0x10, 0xB9, 0x81, 0xFF)
MARK = (0xEC, 0xFD, 0xF5, 0xFF)


def pixels(size):
    lo, hi = size * 3 // 8, size * 5 // 8
    rows = []
    for y in range(size):
        row = bytearray(b"\x00")  # filter type "none"
        for x in range(size):
            row += bytes(MARK if lo <= x < hi and lo <= y < hi else BACKGROUND)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels(size), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_icon.py SIZE OUT.png")
    with open(sys.argv[2], "wb") as out:
        out.write(png(int(sys.argv[1])))
