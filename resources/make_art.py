#!/usr/bin/env python3
"""Draws the module's toolbox bitmap (16 x 15) and icon (32 x 32): a sunken white box with a
blue progress bar and a serial plug. Run once; the two files are kept in the repository."""
import struct
from pathlib import Path

WHITE, BLUE, DARK, GREY, LIGHT, GREEN, GOLD = (
    (255, 255, 255), (0, 0, 255), (64, 64, 64), (128, 128, 128), (223, 223, 223),
    (0, 128, 0), (212, 160, 23))
TRANSPARENT = None


def picture(width, height, scale):
    """Rows top to bottom of (r, g, b) or None."""
    pixels = [[TRANSPARENT] * width for _ in range(height)]

    def box(x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                if 0 <= x < width and 0 <= y < height:
                    pixels[y][x] = colour

    s = scale
    # The plug: a trapezoid body with pins, at the top.
    box(4 * s, 0, 12 * s, 3 * s, DARK)
    box(5 * s, 3 * s, 11 * s, 4 * s, DARK)
    for pin in range(5, 11, 2):
        box(pin * s, 1 * s, pin * s + s, 2 * s, GOLD)
    # The cable down to the box.
    box(7 * s, 4 * s, 9 * s, 6 * s, GREY)
    # The sunken box with the progress bar.
    box(0, 6 * s, 16 * s, height, WHITE)
    box(0, 6 * s, 16 * s, 6 * s + s, GREY)
    box(0, 6 * s, s, height, GREY)
    box(0, height - s, 16 * s, height, LIGHT)
    box(16 * s - s, 6 * s, 16 * s, height, LIGHT)
    box(2 * s, 8 * s, 11 * s, height - 2 * s, BLUE)
    # A green arrow across the bar: data moving.
    box(3 * s, 10 * s, 12 * s, 11 * s, GREEN)
    box(11 * s, 9 * s, 12 * s, 12 * s, GREEN)
    box(12 * s, 10 * s, 13 * s, 11 * s, GREEN)
    return pixels


def bmp(pixels, background):
    height, width = len(pixels), len(pixels[0])
    stride = (width * 3 + 3) & ~3
    rows = b""
    for row in reversed(pixels):
        line = b"".join(bytes(reversed(p if p else background)) for p in row)
        rows += line + b"\0" * (stride - len(line))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(rows), 0, 0, 14 + len(header)) + header + rows


def ico(pixels):
    height, width = len(pixels), len(pixels[0])
    colour = b""
    for row in reversed(pixels):
        colour += b"".join(bytes((p[2], p[1], p[0], 255)) if p else b"\0\0\0\0" for p in row)
    mask_stride = ((width + 31) // 32) * 4
    mask = b""
    for row in reversed(pixels):
        bits = 0
        line = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p is None:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    image = header + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", width, height, 0, 0, 1, 32, len(image), 22)
    return directory + image


here = Path(__file__).resolve().parent
# The toolbox bitmap: its lower-left pixel's colour is the designer's transparent colour.
(here / "toolbox.bmp").write_bytes(bmp(picture(16, 15, 1), (192, 192, 192)))
(here / "pelmora.ico").write_bytes(ico(picture(32, 32, 2)))
