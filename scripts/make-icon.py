#!/usr/bin/env python3
"""Draws netcheck's icon (a blue disc with three white signal bars and a
tick) and writes it as a Windows .ico with 16, 32 and 48 pixel images.

    scripts/make-icon.py agent/platform/windows/resources/netcheck.ico

The .ico is checked in; run this again only to change the picture.
"""
import math
import struct
import sys


def coverage(size, x, y, inside, samples=4):
    """The share of pixel (x, y) that `inside` covers, in 0..1."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            hits += inside(u, v)
    return hits / (samples * samples)


def disc(u, v):
    return math.hypot(u - 0.5, v - 0.5) <= 0.47


def bars(u, v):
    # Three rising bars, left of centre.
    for left, top in ((0.22, 0.56), (0.35, 0.44), (0.48, 0.32)):
        if left <= u <= left + 0.09 and top <= v <= 0.74:
            return True
    return False


def tick(u, v):
    # Two strokes: (0.60,0.58)-(0.68,0.68) and (0.68,0.68)-(0.82,0.40).
    def near(ax, ay, bx, by, width=0.055):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(u - (ax + t * dx), v - (ay + t * dy)) <= width
    return near(0.58, 0.56, 0.67, 0.67) or near(0.67, 0.67, 0.82, 0.38)


def image(size):
    """A 32-bit BMP (bottom-up BGRA plus a 1-bit AND mask) as an .ico holds it."""
    blue = (0xC0, 0x65, 0x15)  # BGR of #1565C0
    rows = []
    for y in range(size):
        row = b""
        for x in range(size):
            a = coverage(size, x, y, disc)
            w = coverage(size, x, y, lambda u, v: disc(u, v) and (bars(u, v) or tick(u, v)))
            b, g, r = (round(c * (1 - w / a) + 255 * (w / a)) if a else 0 for c in blue)
            row += bytes((b, g, r, round(255 * a)))
        rows.append(row)
    pixels = b"".join(reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # all zero: the alpha channel decides
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
