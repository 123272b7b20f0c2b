#!/usr/bin/env python3
"""Draws the "no thumbnail" placeholder (205x205, 8-bit palette PNG) and prints it
gzip-compressed and base64-encoded, 76 characters a line, for src/web/assets.cc.

    scripts/make_placeholder.py > /tmp/placeholder.txt
"""
import base64
import gzip
import struct
import sys
import zlib

W = H = 205
GREY, WHITE = 0, 1
PALETTE = bytes([0xD6, 0xD6, 0xD6, 0xFF, 0xFF, 0xFF])

# 5x7 capitals, one string per row, '#' = set.
FONT = {
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    " ": ["....."] * 7,
}

px = [[GREY] * W for _ in range(H)]


def put(x, y):
    if 0 <= x < W and 0 <= y < H:
        px[y][x] = WHITE


def rect_outline(x0, y0, x1, y1, t):
    for y in range(y0, y1):
        for x in range(x0, x1):
            if x < x0 + t or x >= x1 - t or y < y0 + t or y >= y1 - t:
                put(x, y)


def line(x0, y0, x1, y1, t):
    n = max(abs(x1 - x0), abs(y1 - y0))
    for i in range(n + 1):
        x = x0 + (x1 - x0) * i // n
        y = y0 + (y1 - y0) * i // n
        for dy in range(t):
            for dx in range(t):
                put(x + dx, y + dy)


def circle_outline(cx, cy, r, t):
    for y in range(cy - r - 1, cy + r + 2):
        for x in range(cx - r - 1, cx + r + 2):
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if (r - t) ** 2 <= d2 <= r * r:
                put(x, y)


# The picture icon: a frame with a sun and two mountains, outlines only.
ix0, iy0, ix1, iy1 = 62, 48, 143, 112
rect_outline(ix0, iy0, ix1, iy1, 4)
circle_outline(122, 66, 8, 3)
line(ix0 + 6, iy1 - 8, 92, 74, 3)
line(92, 74, 110, 96, 3)
line(104, 88, 118, 80, 3)
line(118, 80, ix1 - 8, iy1 - 8, 3)

# The words, scale 2.
text = "NO THUMBNAIL"
scale, gap = 2, 2
width = len(text) * (5 * scale + gap) - gap
x = (W - width) // 2
y = 136
for ch in text:
    for row, bits in enumerate(FONT[ch]):
        for col, b in enumerate(bits):
            if b == "#":
                for dy in range(scale):
                    for dx in range(scale):
                        put(x + col * scale + dx, y + row * scale + dy)
    x += 5 * scale + gap


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


raw = b"".join(b"\x00" + bytes(r) for r in px)
png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0))
png += chunk(b"PLTE", PALETTE)
png += chunk(b"IDAT", zlib.compress(raw, 9))
png += chunk(b"IEND", b"")

if len(sys.argv) > 1 and sys.argv[1] == "--png":
    sys.stdout.buffer.write(png)
else:
    text = base64.b64encode(gzip.compress(png, 9, mtime=0)).decode()
    for i in range(0, len(text), 76):
        print(text[i : i + 76])
