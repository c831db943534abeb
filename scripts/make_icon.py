#!/usr/bin/env python3
"""Writes the bridge's icon, bridge/MarquoGoogInt.ico: a white microphone on
a deep blue disc, at 16x16, 32x32 and 48x48 pixels in 32-bit colour with an
alpha channel.

The picture is described by shapes in a unit square and rendered with 8x8
samples per pixel, so every size is drawn from the same description with
smooth edges, and the output is the same bytes on every run. Only the
standard library is used, so the icon can be made again on any machine:

    python3 scripts/make_icon.py [OUTPUT]
"""

import math
import struct
import sys
from pathlib import Path

SIZES = (16, 32, 48)
SAMPLES = 8  # per pixel and axis

DISC = (0x1F, 0x5F, 0xB4)  # the background disc
RIM = (0x0E, 0x35, 0x6E)  # its outer ring, so the disc stands out on light taskbars
MIC = (0xFF, 0xFF, 0xFF)


def in_stadium(x, y, cx, top, bottom, radius):
    """A vertical capsule: the points within radius of the segment."""
    ny = min(max(y, top), bottom)
    return (x - cx) ** 2 + (y - ny) ** 2 <= radius * radius


def in_holder(x, y):
    """The U-shaped holder under the capsule: the lower half of a ring."""
    cx, cy, radius, half = 0.5, 0.45, 0.215, 0.035
    if y < cy:
        return False
    distance = math.hypot(x - cx, y - cy)
    return radius - half <= distance <= radius + half


def in_rect(x, y, left, top, right, bottom):
    return left <= x <= right and top <= y <= bottom


def in_microphone(x, y):
    return (
        in_stadium(x, y, 0.5, 0.27, 0.45, 0.125)
        or in_holder(x, y)
        or in_rect(x, y, 0.465, 0.66, 0.535, 0.77)
        or in_rect(x, y, 0.35, 0.765, 0.65, 0.825)
    )


def sample(x, y):
    """The colour and the coverage at one point of the unit square."""
    distance = math.hypot(x - 0.5, y - 0.5)
    if distance > 0.485:
        return None
    if in_microphone(x, y):
        return MIC
    if distance > 0.43:
        return RIM
    return DISC


def render(size):
    """Rows of (b, g, r, a), top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    colour = sample(x, y)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                alpha = round(255 * covered / (SAMPLES * SAMPLES))
                # Colours are averaged over the covered samples only, so the
                # edge pixels keep the shape's colour and fade by alpha alone.
                row.append((round(b / covered), round(g / covered), round(r / covered), alpha))
        rows.append(row)
    return rows


def icon_image(size):
    """One image of the icon file: a BITMAPINFOHEADER, the BGRA pixels bottom
    row first, and the 1-bit AND mask that old readers use."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(channel for pixel in row for channel in pixel) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def icon_file():
    images = [icon_image(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    default = Path(__file__).resolve().parent.parent / "bridge" / "MarquoGoogInt.ico"
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    target.write_bytes(icon_file())


if __name__ == "__main__":
    main()
