#!/usr/bin/env python3
"""Draws the four tray pictures: the application's ship emblem at 32 x 32 with a filled status dot
in the lower right corner, set apart from the ship by a transparent ring. Writes icons/tray-grey.png,
icons/tray-green.png, icons/tray-blue.png and icons/tray-red.png (RGBA).

Standard library only; the output is deterministic. Run from anywhere:
    python3 tools/icon-art/make_tray_icons.py [OUTPUT_FOLDER]
"""
import math
import os
import sys

sys.dont_write_bytecode = True  # keep the tree clean of __pycache__
import make_icons  # noqa: E402

SIZE = 32
DOTS = {
    "grey": (0x8B, 0x93, 0xA7),
    "green": (0x58, 0xE0, 0x8A),
    "blue": (0x4B, 0xA3, 0xF7),
    "red": (0xFF, 0x4B, 0x4B),
}
# Unit coordinates of the picture. The ring clears the ship around the dot.
DOT_CENTRE = (0.775, 0.775)
DOT_RADIUS = 0.19
RING_RADIUS = 0.245


def disc(cx, cy, r):
    return (lambda x, y: math.hypot(x - cx, y - cy) <= r), (cx - r, cy - r, cx + r, cy + r)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else make_icons.ICONS
    os.makedirs(out, exist_ok=True)
    ship = list(make_icons.SHAPES)
    for name, colour in DOTS.items():
        # make_icons.render paints make_icons.SHAPES in order; a shape without colour clears.
        make_icons.SHAPES = ship + [(disc(*DOT_CENTRE, RING_RADIUS), None), (disc(*DOT_CENTRE, DOT_RADIUS), colour)]
        blob = make_icons.png(SIZE, make_icons.render(SIZE))
        path = os.path.join(out, "tray-" + name + ".png")
        with open(path, "wb") as f:
            f.write(blob)
        print(os.path.basename(path), len(blob), "bytes")
    make_icons.SHAPES = ship


if __name__ == "__main__":
    main()
