#!/usr/bin/python3
"""Renders a monospace TrueType font into a font sheet for the device.

The sheet is an uncompressed 8-bit palette BMP of 180 x 408 pixels: 10 x 17
cells of 18 x 24 pixels, glyph g = 10 * row + column in the cell at that row
and column. Each glyph is the 16 x 24 block at cell columns 1 to 16; cell
columns 0 and 17 are not sent to the device and carry a light guide line here
so that the grid is visible to whoever edits the sheet.

The device takes 2 bits per pixel, chosen by the palette index alone:
  index 0   -> full ink (solid strokes),
  index 255 -> the second colour, used here for the half-covered edge pixels,
  index 7   -> background (any index but 0 and 255 would do),
  index 1   -> the guide lines in the unused cell columns.

Which character stands at which glyph number is the device firmware's matter;
this sheet puts printable ASCII (0x20 to 0x7E) at glyphs 0 to 94 and then the
Polish letters and a few symbols of the bench (see EXTRA).

Needs Debian's python3-pil and fonts-dejavu-core. Run it with the system
Python: /usr/bin/python3 scripts/make_font_sheet.py [OUTPUT.bmp]
"""

import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
CELL_W, CELL_H = 18, 24
GLYPH_W = 16
ACROSS, DOWN = 10, 17
WIDTH, HEIGHT = CELL_W * ACROSS, CELL_H * DOWN  # 180 x 408

INK, SECOND, BACKGROUND, GUIDE = 0, 255, 7, 1
INK_COVERAGE = 150     # a pixel at least this covered (of 255) is ink
SECOND_COVERAGE = 60   # ... at least this covered is the second colour

EXTRA = (
    "ĄĆĘŁŃÓŚŹŻąćęłńóśźż"   # Polish letters
    "°±²³µ×÷·§©®¶«»¿¡€"   # units and marks
    "←↑→↓↔↕"               # arrows
    "ÄÖÜäöüßÉéÈèÊêÀàÂâÇçÎîÔôÛûËëÏïÑñ"  # other Latin letters
    "█▒░"                  # blocks, to see the cell bounds on the device
)
CHARACTERS = [chr(c) for c in range(0x20, 0x7F)] + list(EXTRA)


def pick_font_size(characters):
    """The largest size at which every character fits the 16 x 24 glyph on one baseline."""
    for size in range(30, 8, -1):
        font = ImageFont.truetype(FONT, size)
        boxes = [font.getbbox(c) for c in characters]
        top = min(b[1] for b in boxes)
        bottom = max(b[3] for b in boxes)
        widest = max(b[2] - b[0] for b in boxes)
        if bottom - top <= CELL_H and widest <= GLYPH_W:
            return font, top
    raise SystemExit("no font size fits the cell")


def render(characters):
    assert len(characters) == ACROSS * DOWN, len(characters)
    font, top = pick_font_size(characters)
    advance = font.getlength("M")
    sheet = Image.new("P", (WIDTH, HEIGHT), BACKGROUND)
    palette = [255, 255, 255] * 256
    palette[INK * 3:INK * 3 + 3] = [0, 0, 0]
    palette[SECOND * 3:SECOND * 3 + 3] = [128, 128, 128]
    palette[GUIDE * 3:GUIDE * 3 + 3] = [200, 220, 255]
    sheet.putpalette(palette)
    pixels = sheet.load()

    for g, ch in enumerate(characters):
        row, column = divmod(g, ACROSS)
        x0, y0 = column * CELL_W, row * CELL_H
        for y in range(CELL_H):
            pixels[x0, y0 + y] = GUIDE
            pixels[x0 + CELL_W - 1, y0 + y] = GUIDE
        # Coverage of one glyph, drawn anti-aliased on its own 16 x 24 canvas
        # and centred on the font's advance so that the columns line up.
        coverage = Image.new("L", (GLYPH_W, CELL_H), 0)
        ImageDraw.Draw(coverage).text(((GLYPH_W - advance) / 2, -top), ch, font=font, fill=255)
        cov = coverage.load()
        for y in range(CELL_H):
            for x in range(GLYPH_W):
                c = cov[x, y]
                if c >= INK_COVERAGE:
                    pixels[x0 + 1 + x, y0 + y] = INK
                elif c >= SECOND_COVERAGE:
                    pixels[x0 + 1 + x, y0 + y] = SECOND
    return sheet


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "samples" / "font-dejavu-mono.bmp"
    sheet = render(CHARACTERS)
    sheet.save(out, format="BMP")
    data = out.read_bytes()
    # The device's tool reads the pixel array at a fixed place; make sure this
    # is the plain layout it expects.
    assert len(data) == 74518, len(data)
    assert data[10:14] == (1078).to_bytes(4, "little"), data[10:14]
    assert int.from_bytes(data[18:22], "little") == WIDTH
    assert int.from_bytes(data[22:26], "little", signed=True) == HEIGHT
    assert int.from_bytes(data[28:30], "little") == 8
    for (x, y) in [(0, 0), (5, 7), (179, 407), (100, 300)]:
        assert data[1078 + (HEIGHT - 1 - y) * WIDTH + x] == sheet.getpixel((x, y))
    print(f"{out}: {len(data)} bytes, {len(CHARACTERS)} glyphs, font size {pick_font_size(CHARACTERS)[0].size}")


if __name__ == "__main__":
    main()
