#!/usr/bin/env python3
"""Exit status 0 when the PNG file holds an sRGB, gAMA or iCCP chunk, 1 otherwise.

The PNG adapter's own probe: with such a chunk the route finishes with advdef
(which keeps every chunk), without one with advpng. The benchmark scripts use it
to run the route as the adapter does.

    bench/png_has_colour_chunk.py FILE.png
"""
import struct
import sys


def has_colour_chunk(data: bytes) -> bool:
    p = 8
    while p < len(data) - 1:
        if len(data) - p < 12:
            break
        n = struct.unpack('>I', data[p:p + 4])[0]
        if len(data) - p < n + 12:
            break
        if data[p + 4:p + 8] in (b'sRGB', b'gAMA', b'iCCP'):
            return True
        p += n + 12
    return False


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        sys.exit(0 if has_colour_chunk(f.read()) else 1)
