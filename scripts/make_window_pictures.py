#!/usr/bin/python3
"""Draws the window's pictures and icon into app/resources/.

  programmer-lira17.jpg  320 x 240  the LIRA-17 programming box: a 9-pin serial
                                    socket and a 12 V supply socket
  programmer-rs485.jpg   320 x 285  an RS-232 to RS-485 converter
  vireo.ico              32 x 32    the window icon, a 16-colour and a 2-colour image
  vireo.png              32 x 32    the same 16-colour image, for desktop icon themes
                                    (they read PNG, not ICO)

The outputs are committed; run this again only to change them. Needs Debian's
python3-pil. The ICO file is written here byte by byte because Pillow stores
its ICO entries as 32-bit images, and the window icon must keep a 4-bit and a
1-bit image for old desktops and 2-colour displays.
"""

import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "app", "resources")
FONT_DIR = "/usr/share/fonts/truetype/dejavu"


def font(size, bold=False):
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    try:
        return ImageFont.truetype(os.path.join(FONT_DIR, name), size)
    except OSError:
        return ImageFont.load_default()


def centred_text(draw, centre, text, fnt, fill):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=fnt)
    x = centre[0] - (right - left) / 2 - left
    y = centre[1] - (bottom - top) / 2 - top
    draw.text((x, y), text, font=fnt, fill=fill)


def db9_socket(draw, cx, cy, scale, shell="#b8bcc2", body="#20242a", female=True):
    """A D-sub 9 connector seen from the front: a metal shell with two screw
    posts around a trapezoid holding 5 + 4 contacts."""
    w, h = 62 * scale, 26 * scale
    draw.rounded_rectangle([cx - w / 2 - 14 * scale, cy - h / 2 - 6 * scale,
                            cx + w / 2 + 14 * scale, cy + h / 2 + 6 * scale],
                           radius=3 * scale, fill=shell, outline="#6b7078")
    for sx in (cx - w / 2 - 8 * scale, cx + w / 2 + 8 * scale):
        r = 4 * scale
        draw.ellipse([sx - r, cy - r, sx + r, cy + r], fill="#8a8f96", outline="#50555c")
        draw.ellipse([sx - r / 2, cy - r / 2, sx + r / 2, cy + r / 2], fill="#30343a")
    top_w, bottom_w = w, w * 0.78
    draw.polygon([(cx - top_w / 2, cy - h / 2), (cx + top_w / 2, cy - h / 2),
                  (cx + bottom_w / 2, cy + h / 2), (cx - bottom_w / 2, cy + h / 2)],
                 fill=body, outline="#5a5f66")
    pin = 2.6 * scale
    pin_fill = "#0c0d0f" if female else "#d9b44a"
    ring = "#c9a640" if female else "#8e7420"
    for i in range(5):
        x = cx - 2 * 11 * scale + i * 11 * scale
        y = cy - 5.5 * scale
        draw.ellipse([x - pin, y - pin, x + pin, y + pin], fill=pin_fill, outline=ring)
    for i in range(4):
        x = cx - 1.5 * 11 * scale + i * 11 * scale
        y = cy + 6 * scale
        draw.ellipse([x - pin, y - pin, x + pin, y + pin], fill=pin_fill, outline=ring)


def draw_lira17():
    img = Image.new("RGB", (320, 240), "white")
    d = ImageDraw.Draw(img)
    # Floor shadow.
    d.ellipse([34, 186, 290, 222], fill="#e4e6e9")
    # The box: front face, top face and right side in a light perspective.
    front = [(40, 88), (250, 88), (250, 200), (40, 200)]
    top = [(40, 88), (72, 56), (282, 56), (250, 88)]
    side = [(250, 88), (282, 56), (282, 168), (250, 200)]
    d.polygon(top, fill="#3f6fa8", outline="#23405f")
    d.polygon(side, fill="#234a78", outline="#1a3350")
    d.polygon(front, fill="#2f5d93", outline="#1a3350")
    # Label plate on the top face.
    d.polygon([(86, 80), (104, 62), (236, 62), (218, 80)], fill="#e9edf2", outline="#9aa6b4")
    centred_text(d, (161, 71), "LIRA-17", font(13, bold=True), "#1d2b3c")
    # 9-pin serial socket on the front face.
    db9_socket(d, 110, 136, 1.05)
    centred_text(d, (110, 172), "RS-232", font(11, bold=True), "#e9edf2")
    # 12 V supply socket: a round barrel jack with its centre pin.
    jx, jy = 200, 134
    d.ellipse([jx - 17, jy - 17, jx + 17, jy + 17], fill="#1c1f24", outline="#9aa0a8", width=2)
    d.ellipse([jx - 9, jy - 9, jx + 9, jy + 9], fill="#3a3e45")
    d.ellipse([jx - 3, jy - 3, jx + 3, jy + 3], fill="#d0d4da")
    centred_text(d, (jx, 172), "12 V", font(11, bold=True), "#e9edf2")
    # Power LED.
    d.ellipse([232, 100, 242, 110], fill="#43d14f", outline="#1d6b25")
    # Cable leaving the serial socket.
    d.line([(110, 201), (110, 214), (40, 226), (4, 226)], fill="#2a2a2a", width=7, joint="curve")
    return img


def draw_rs485():
    img = Image.new("RGB", (320, 285), "white")
    d = ImageDraw.Draw(img)
    d.ellipse([22, 214, 298, 256], fill="#e4e6e9")
    # Long module body: a light grey case seen from above, a darker edge below.
    d.rounded_rectangle([40, 80, 280, 228], radius=12, fill="#7a8089")
    d.rounded_rectangle([40, 70, 280, 214], radius=12, fill="#d5d9de", outline="#8d939b", width=2)
    # Label.
    d.rectangle([92, 92, 228, 150], fill="#ffffff", outline="#9aa6b4")
    centred_text(d, (160, 108), "RS-232", font(16, bold=True), "#1d2b3c")
    centred_text(d, (160, 122), "\u2195", font(13), "#1d2b3c")
    centred_text(d, (160, 138), "RS-485", font(16, bold=True), "#1d2b3c")
    # TX / RX / PWR lamps.
    for i, (name, colour) in enumerate((("PWR", "#43d14f"), ("TX", "#f0b429"), ("RX", "#f05a28"))):
        x = 118 + i * 42
        d.ellipse([x - 5, 166, x + 5, 176], fill=colour, outline="#555")
        centred_text(d, (x, 188), name, font(9, bold=True), "#30343a")
    # 9-pin serial plug at the left end, turned to face the viewer's left.
    plug = Image.new("RGBA", (120, 70), (0, 0, 0, 0))
    db9_socket(ImageDraw.Draw(plug), 60, 35, 1.0, female=False)
    plug = plug.rotate(90, expand=True)
    img.paste(plug, (0, 82), plug)
    # Screw terminal block at the right end: A, B, GND.
    d.rectangle([262, 86, 304, 198], fill="#2e7d32", outline="#1b4d1e", width=2)
    for i, name in enumerate(("A", "B", "GND")):
        y = 104 + i * 36
        d.ellipse([272, y - 10, 292, y + 10], fill="#c0c5cc", outline="#6b7078")
        d.line([(275, y), (289, y)], fill="#40454c", width=3)
        centred_text(d, (283, y + 16), name, font(8, bold=True), "#e9f5ea")
    # The bus pair leaving the terminals A and B.
    d.line([(292, 104), (308, 104), (308, 30), (320, 18)], fill="#1565c0", width=4, joint="curve")
    d.line([(292, 140), (314, 140), (314, 34), (320, 28)], fill="#ef6c00", width=4, joint="curve")
    return img


# --- the icon -----------------------------------------------------------------

# The 16 colours of the standard Windows 4-bit palette, which old desktops and
# icon editors expect of a 16-colour icon.
PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def icon_pixels():
    """A chip on a blue board with an arrow pointing into it: firmware going
    into the device. Returns 32 rows of 32 palette indexes, None = transparent."""
    px = [[None] * 32 for _ in range(32)]

    def fill(x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = c

    fill(2, 6, 29, 29, 4)        # board, dark blue
    fill(3, 7, 28, 28, 12)       # board face, blue
    fill(9, 14, 22, 25, 0)       # chip body, black
    fill(10, 15, 21, 24, 8)      # chip face, grey
    for i in range(4):           # chip legs
        fill(11 + i * 3, 12, 11 + i * 3, 13, 7)
        fill(11 + i * 3, 26, 11 + i * 3, 27, 7)
    fill(11, 16, 12, 17, 15)     # pin-1 mark
    # Arrow down into the chip, yellow with a black edge.
    fill(14, 0, 17, 8, 0)
    fill(15, 0, 16, 8, 11)
    for r in range(5):
        fill(10 + r, 9 + r, 21 - r, 9 + r, 0)
        if 11 + r <= 20 - r:
            fill(11 + r, 9 + r, 20 - r, 9 + r, 11)
    # Green lamp on the board.
    fill(24, 9, 26, 11, 10)
    return px


def bmp_entry(px, bits):
    """One ICO image: a BITMAPINFOHEADER with doubled height, the palette, the
    colour bits (bottom-up, rows padded to 32 bits) and the 1-bit AND mask."""
    size = 32
    colours = 1 << bits
    if bits == 4:
        palette = PALETTE16
        index = lambda c: c
    else:
        palette = [(0, 0, 0), (255, 255, 255)]
        # Two colours: dark parts black, light parts white.
        def index(c):
            r, g, b = PALETTE16[c]
            return 1 if (r * 299 + g * 587 + b * 114) / 1000 >= 128 else 0

    def rows(bits_per_pixel, value):
        out = b""
        for y in reversed(range(size)):
            acc, nbits, row = 0, 0, bytearray()
            for x in range(size):
                acc = (acc << bits_per_pixel) | value(px[y][x])
                nbits += bits_per_pixel
                if nbits == 8:
                    row.append(acc)
                    acc, nbits = 0, 0
            while len(row) % 4:
                row.append(0)
            out += bytes(row)
        return out

    xor = rows(bits, lambda c: 0 if c is None else index(c))
    mask = rows(1, lambda c: 1 if c is None else 0)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0,
                         len(xor) + len(mask), 0, 0, colours, 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    return header + pal + xor + mask, colours


def write_ico(path, px):
    entries = [bmp_entry(px, 4), bmp_entry(px, 1)]
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for data, colours in entries:
        bits = 4 if colours == 16 else 1
        out += struct.pack("<BBBBHHII", 32, 32, colours if colours < 256 else 0, 0, 1, bits,
                           len(data), offset)
        offset += len(data)
    out += b"".join(data for data, _ in entries)
    with open(path, "wb") as f:
        f.write(out)


def write_png(path, px):
    img = Image.new("RGBA", (32, 32), (0, 0, 0, 0))
    for y in range(32):
        for x in range(32):
            c = px[y][x]
            if c is not None:
                img.putpixel((x, y), PALETTE16[c] + (255,))
    img.save(path, optimize=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Fixed JPEG settings so that a rerun gives the same files.
    draw_lira17().save(os.path.join(OUT, "programmer-lira17.jpg"), quality=90, optimize=True)
    draw_rs485().save(os.path.join(OUT, "programmer-rs485.jpg"), quality=90, optimize=True)
    px = icon_pixels()
    write_ico(os.path.join(OUT, "vireo.ico"), px)
    write_png(os.path.join(OUT, "vireo.png"), px)
    return 0


if __name__ == "__main__":
    sys.exit(main())
