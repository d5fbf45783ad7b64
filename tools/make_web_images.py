#!/usr/bin/env python3
"""Draws the web interfaces' small images (page icons, classic skin slices)
with no image library, so they can be made again on any machine:

    python3 tools/make_web_images.py

Writes into web/files/modern/ and web/files/classic/; the results are
committed, the build only embeds them."""
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "files")


def logo_pixel(x, y, size):
    """The page icon: a teal ring with a wave across it, on transparency."""
    cx = cy = (size - 1) / 2.0
    r = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
    outer = size / 2.0 - 0.5
    if r > outer:
        return (0, 0, 0, 0)
    if r > outer - max(1.5, size / 14.0):
        return (63, 163, 134, 255)
    # A sine wave through the middle.
    import math
    wave_y = cy - (size / 5.0) * math.sin(2 * math.pi * (x / (size - 1)) * 1.5)
    if abs(y - wave_y) <= max(1.0, size / 16.0):
        return (143, 227, 196, 255)
    return (31, 42, 51, 255)


def ico_image(size):
    """One icon image: a 32-bit bitmap (bottom-up) with its AND mask."""
    rows = []
    for y in range(size - 1, -1, -1):
        row = b""
        for x in range(size):
            r, g, b, a = logo_pixel(x, y, size)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * size


def write_ico(path, sizes):
    images = [ico_image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def write_png(path, width, height, pixel):
    raw = b""
    for y in range(height):
        raw += b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def flat(colour):
    return lambda x, y: colour


def vertical(top, bottom, height):
    def pixel(x, y):
        t = y / max(1, height - 1)
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
    return pixel


def pill(fill, edge, width, height, left_round, right_round):
    """A slice of a rounded control: its left, middle or right part."""
    radius = 18
    def pixel(x, y):
        top, bottom = 7, height - 8
        if y < top or y > bottom:
            return (0, 0, 0, 0)
        corners = []
        if left_round:
            corners.append((radius + 1, "left"))
        if right_round:
            corners.append((width - radius - 2, "right"))
        for centre, side in corners:
            if (side == "left" and x < centre) or (side == "right" and x > centre):
                cy = (top + bottom) / 2.0
                if ((x - centre) ** 2 + (y - cy) ** 2) ** 0.5 > (bottom - top) / 2.0:
                    return (0, 0, 0, 0)
        if y in (top, bottom):
            return edge
        shade = 1.0 - 0.25 * (y - top) / max(1, bottom - top)
        return tuple(int(c * shade) for c in fill[:3]) + (255,)
    return pixel


def skin():
    folder = os.path.join(ROOT, "classic")
    def png(name, w, h, pixel):
        write_png(os.path.join(folder, name), w, h, pixel)
    png("web__bg_container.png", 50, 50, flat((58, 64, 70, 255)))
    png("web__bg_containerHeader.png", 18, 19, vertical((190, 200, 208, 255), (150, 160, 168, 255), 19))
    png("web__bg_small.png", 2, 2, flat((46, 52, 58, 255)))
    png("web__sliderback.png", 21, 21, flat((30, 36, 42, 255)))
    png("web__sliderback-disabled.png", 60, 60, flat((70, 74, 78, 255)))
    png("web__sliderbar.png", 60, 60, vertical((92, 201, 166, 255), (47, 140, 112, 255), 60))
    png("web__sliderbar-disabled.png", 60, 60, flat((110, 116, 120, 255)))
    # Widget boxes lie over the column background; the switch and button
    # slices lie beneath the box image, so it must let them through.
    png("web__widget_panel2.png", 48, 48, flat((40, 46, 52, 0)))
    # The open/closed marks of collapsible groups (also the heading boxes'
    # background): nothing to draw, but a real image instead of a 404.
    png("web__widget_closed.png", 8, 8, flat((0, 0, 0, 0)))
    png("web__widget_opened.png", 8, 8, flat((0, 0, 0, 0)))
    png("web__subselection_headerselected.png", 21, 21, vertical((92, 201, 166, 255), (47, 140, 112, 255), 21))
    png("web__subselection_headernotselected.png", 21, 21, vertical((72, 80, 88, 255), (52, 58, 64, 255), 21))
    edge = (20, 24, 28, 255)
    states = {
        "web__widget_on": (63, 163, 134, 255), "web__widget_on-disabled": (90, 110, 104, 255),
        "web__widget_off": (96, 104, 112, 255), "web__widget_off-disabled": (78, 82, 86, 255),
        "web__button": (80, 96, 110, 255), "web__button-disabled": (70, 74, 78, 255),
    }
    for name, fill in states.items():
        right_width = 4 if name.startswith("web__button") else 42
        if not name.startswith("web__button"):
            png(name + ".png", 150, 54, pill(fill, edge, 150, 54, True, True))
        png(name + "_L.png", 5, 54, pill(fill, edge, 5 + 36, 54, True, False))
        png(name + "_M.png", 103, 54, pill(fill, edge, 103, 54, False, False))
        png(name + "_R.png", right_width, 54, lambda x, y, f=fill, w=right_width: pill(f, edge, 40, 54, False, True)(x + 40 - w, y))
    # The family logo on the black start page: a wave in a ring, to the left of three bars.
    def logo(x, y):
        ring = logo_pixel(x, y, 170) if x < 170 else (0, 0, 0, 0)
        if ring[3]:
            return ring
        for i, (x0, x1) in enumerate(((200, 800), (200, 640), (200, 720))):
            top = 40 + i * 38
            if x0 <= x < x1 and top <= y < top + 18:
                return (63 + 30 * i, 163, 134, 255)
        return (0, 0, 0, 0)
    png("velorin.png", 820, 170, logo)


def main():
    write_ico(os.path.join(ROOT, "modern", "favicon.ico"), [48, 32, 16])
    write_ico(os.path.join(ROOT, "classic", "favicon.ico"), [16])
    skin()


if __name__ == "__main__":
    main()
