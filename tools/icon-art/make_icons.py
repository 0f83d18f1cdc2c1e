#!/usr/bin/env python3
"""Draws the application icon (a sailing ship on a navy tile) and writes icons/32x32.png,
icons/128x128.png, icons/icon.png (512x512) and icons/icon.ico (seven PNG images, 16 to 256).

Standard library only; the output is deterministic. Run from anywhere:
    python3 tools/icon-art/make_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ICONS = os.path.normpath(os.path.join(HERE, "..", "..", "icons"))

NAVY = (22, 58, 99)
SAIL = (246, 242, 232)
JIB = (126, 208, 198)
HULL = (240, 126, 75)
WAVE = (95, 168, 211)
MAST = (246, 242, 232)


def polygon(points):
    """Inside test of a convex or concave polygon (even-odd), in unit coordinates."""
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            x1, y1 = points[i]
            x2, y2 = points[(i + 1) % n]
            if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
                hit = not hit
        return hit
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def rounded_square(margin, radius):
    lo, hi = margin, 1.0 - margin

    def inside(x, y):
        if not (lo <= x <= hi and lo <= y <= hi):
            return False
        cx = min(max(x, lo + radius), hi - radius)
        cy = min(max(y, lo + radius), hi - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside, (lo, lo, hi, hi)


def wave_band(top, thickness, amplitude, periods, x0, x1):
    def inside(x, y):
        if not (x0 <= x <= x1):
            return False
        c = top + amplitude * math.sin((x - x0) / (x1 - x0) * periods * 2 * math.pi)
        return c <= y <= c + thickness
    return inside, (x0, top - amplitude, x1, top + amplitude + thickness)


def rect(x0, y0, x1, y1):
    return (lambda x, y: x0 <= x <= x1 and y0 <= y <= y1), (x0, y0, x1, y1)


# Painter's order: later shapes cover earlier ones.
SHAPES = [
    (rounded_square(0.04, 0.2), NAVY),
    (rect(0.485, 0.15, 0.515, 0.68), MAST),
    (polygon([(0.53, 0.15), (0.53, 0.63), (0.80, 0.63)]), SAIL),
    (polygon([(0.47, 0.24), (0.47, 0.63), (0.24, 0.63)]), JIB),
    (polygon([(0.16, 0.67), (0.84, 0.67), (0.73, 0.79), (0.27, 0.79)]), HULL),
    (wave_band(0.835, 0.045, 0.015, 2, 0.14, 0.86), WAVE),
]


def render(size):
    """RGBA rows, each shape covered by an n x n grid of samples per pixel."""
    n = max(2, min(8, 256 // size * 2))
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    color = None
                    for (inside, (bx0, by0, bx1, by1)), c in SHAPES:
                        if bx0 <= x <= bx1 and by0 <= y <= by1 and inside(x, y):
                            color = c
                    if color is not None:
                        acc[0] += color[0]
                        acc[1] += color[1]
                        acc[2] += color[2]
                        acc[3] += 1
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(255 * acc[3] / (n * n))))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An ICO whose entries are PNG images; `images` is a list of (size, png bytes)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def main():
    os.makedirs(ICONS, exist_ok=True)
    cache = {}

    def picture(size):
        if size not in cache:
            cache[size] = png(size, render(size))
        return cache[size]

    outputs = {"32x32.png": picture(32), "128x128.png": picture(128), "icon.png": picture(512),
               "icon.ico": ico([(s, picture(s)) for s in (16, 24, 32, 48, 64, 128, 256)])}
    for name, blob in outputs.items():
        with open(os.path.join(ICONS, name), "wb") as f:
            f.write(blob)
        print(name, len(blob), "bytes")


if __name__ == "__main__":
    main()
