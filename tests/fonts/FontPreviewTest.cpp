// The preview must show the glyph stream exactly as it goes to the device:
// reading the picture back, glyph pixel by glyph pixel, gives the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "fonts/FontPreview.h"
#include "fonts/FontSheet.h"
#include "base/RegionBuffer.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the stream back from the picture: every glyph pixel must be a square
// of one code colour.
Bytes ReadBack(const RgbImage& image, const FontPreviewLayout& layout, int glyphs) {
  const int s = layout.Scale();
  // A glyph takes 96 bytes: 24 rows of 4 bytes, with four 2-bit pixels in each byte. The buffer
  // must start at zero because the codes are ORed in one pixel at a time.
  Bytes stream(static_cast<std::size_t>(glyphs) * 96, 0);
  for (int g = 0; g < glyphs; ++g)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 16; ++x) {
        const int px = layout.GlyphX(g) + x * s, py = layout.GlyphY(g) + y * s;
        const Rgb colour = image.At(px, py);
        // The position of a colour in the table is its code, so the search turns a colour back
        // into the two bits it was drawn from.
        const auto it = std::find(kGlyphCodeColours.begin(), kGlyphCodeColours.end(), colour);
        EXPECT_NE(it, kGlyphCodeColours.end()) << "glyph " << g << " pixel " << x << "," << y;
        // EXPECT_NE does not stop the function, so this return keeps the end position from being
        // packed as a code. The empty result also fails the caller's comparison with the stream.
        if (it == kGlyphCodeColours.end()) return {};
        // The corner opposite the sampled one must match, which catches squares drawn too small or
        // shifted. At scale 1 both corners are the same pixel.
        EXPECT_EQ(image.At(px + s - 1, py + s - 1), colour) << "glyph " << g << " pixel " << x << "," << y;
        // Pixel 6 of a row, for example, goes to byte 6 / 4 = 1 at shift 2 * (6 % 4) = 4, so code
        // 3 there adds 0x30.
        stream[96 * g + 4 * y + x / 4] |= static_cast<std::uint8_t>((it - kGlyphCodeColours.begin()) << (2 * (x % 4)));
      }
  return stream;
}

// A fixed seed gives the same bytes on every run, so a failure can be reproduced.
Bytes RandomStream(unsigned seed, std::size_t size) {
  std::mt19937 rng(seed);
  Bytes stream(size);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());  // code 3 included
  return stream;
}

class FontPreviewScale : public testing::TestWithParam<int> {};

TEST_P(FontPreviewScale, PictureReadsBackAsTheStream) {
  // 16320 bytes are 170 glyphs of 96 bytes, a full sheet.
  const Bytes stream = RandomStream(42, 16320);
  const RgbImage image = RenderFontPreview(stream, GetParam());
  const FontPreviewLayout layout(GetParam());
  ASSERT_EQ(image.Width(), layout.Width());
  ASSERT_EQ(image.Height(), layout.Height());
  // Three bytes per pixel and no padding at the row ends.
  ASSERT_EQ(image.Bytes().size(), static_cast<std::size_t>(image.Width()) * image.Height() * 3);
  EXPECT_EQ(ReadBack(image, layout, 170), stream);
}

TEST_P(FontPreviewScale, GlyphsAreFramedByGridLinesInTheSheetOrder) {
  const int s = GetParam();
  const FontPreviewLayout layout(s);
  // 0x55 is code 1 four times over. With every glyph pixel ink, a probe that lands inside a glyph
  // cannot pass for a grid line.
  const RgbImage image = RenderFontPreview(Bytes(16320, 0x55), s);  // every pixel ink
  for (int g = 0; g < 170; ++g) {
    SCOPED_TRACE(testing::Message() << "glyph " << g);
    const int x = layout.GlyphX(g), y = layout.GlyphY(g), w = 16 * s, h = 24 * s;
    ASSERT_GE(x - s, 0);
    ASSERT_LE(y + h + s, image.Height());
    // The four probes sit one pixel outside the glyph's left, right, top and bottom edges.
    EXPECT_EQ(image.At(x - 1, y), kPreviewGridLine);
    EXPECT_EQ(image.At(x + w, y + h - 1), kPreviewGridLine);
    EXPECT_EQ(image.At(x, y - 1), kPreviewGridLine);
    EXPECT_EQ(image.At(x + w - 1, y + h), kPreviewGridLine);
    if (g % 10 != 0) {
      EXPECT_EQ(layout.GlyphY(g), layout.GlyphY(g - 1)) << "a cell row runs left to right";
      EXPECT_GT(layout.GlyphX(g), layout.GlyphX(g - 1) + w);
    } else if (g > 0) {
      // Glyph g - 10 is the one directly above, and the strict comparison leaves at least one
      // pixel between the two.
      EXPECT_GT(layout.GlyphY(g), layout.GlyphY(g - 10) + h) << "cell rows run top to bottom";
    }
  }
}

// 1 and 16 are the ends of the accepted range: 0 and 17 are refused in a test below.
INSTANTIATE_TEST_SUITE_P(Scales, FontPreviewScale, testing::Values(1, 3, 16));

TEST(FontPreview, BitOrderPutsTheLeftmostPixelInTheLowBits) {
  Bytes stream(16320, 0);
  stream[0] = 0x01;             // glyph 0, row 0: pixel 0 ink
  // Byte 96 * 169 + 95 = 16319 is the last of the stream. The top two bits of 0x80 are code 2, in
  // the place of the byte's fourth pixel.
  stream[96 * 169 + 95] = 0x80;  // glyph 169, row 23: pixel 15 second colour
  // Byte 1 of a row holds pixels 4 to 7, and 0x30 fills bits 4 and 5, which belong to pixel 4 + 2
  // = 6.
  stream[96 * 57 + 4 * 12 + 1] = 0x30;  // glyph 57, row 12: pixel 6 code 3
  const int s = 2;
  const FontPreviewLayout layout(s);
  const RgbImage image = RenderFontPreview(stream, s);
  auto at = [&](int g, int x, int y) { return image.At(layout.GlyphX(g) + x * s, layout.GlyphY(g) + y * s); };
  EXPECT_EQ(at(0, 0, 0), kGlyphCodeColours[1]);
  // The neighbours must stay code 0, so a pixel order that is reversed or off by one shows up.
  EXPECT_EQ(at(0, 1, 0), kGlyphCodeColours[0]);
  EXPECT_EQ(at(169, 15, 23), kGlyphCodeColours[2]);
  EXPECT_EQ(at(169, 14, 23), kGlyphCodeColours[0]);
  EXPECT_EQ(at(57, 6, 12), kGlyphCodeColours[3]);
  EXPECT_EQ(at(57, 5, 12), kGlyphCodeColours[0]);
}

TEST(FontPreview, CodeColoursAreFarApart) {
  // Ink, second colour and background must not be mistaken at a glance.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) {
      const Rgb p = kGlyphCodeColours[a], q = kGlyphCodeColours[b];
      const int distance = std::abs(p.R - q.R) + std::abs(p.G - q.G) + std::abs(p.B - q.B);
      EXPECT_GE(distance, 200) << "codes " << a << " and " << b;
      EXPECT_NE(p, kPreviewGridLine);
      EXPECT_NE(p, kPreviewBackground);
    }
}

TEST(FontPreview, ShortStreamDrawsOnlyWholeGlyphs) {
  // 338 bytes: three whole glyphs and 50 bytes of a fourth, which must not be drawn in part.
  const Bytes stream = RandomStream(9, 96 * 3 + 50);
  const FontPreviewLayout layout(1);
  const RgbImage image = RenderFontPreview(stream, 1);
  EXPECT_EQ(ReadBack(image, layout, 3), Bytes(stream.begin(), stream.begin() + 96 * 3));
  // The place of a glyph that is not drawn keeps the grid line colour, checked at the first
  // missing glyph and at the far corner of the last.
  EXPECT_EQ(image.At(layout.GlyphX(3), layout.GlyphY(3)), kPreviewGridLine);
  EXPECT_EQ(image.At(layout.GlyphX(169) + 15, layout.GlyphY(169) + 23), kPreviewGridLine);
}

TEST(FontPreview, EveryCodeHasAKeySwatchAndEveryRowAGlyphNumber) {
  const int s = 2;
  const FontPreviewLayout layout(s);
  const RgbImage image = RenderFontPreview(Bytes(16320, 0), s);
  for (int code = 0; code < 3; ++code)
    EXPECT_EQ(image.At(layout.KeyX(code) + 2, layout.KeyY() + 2), kGlyphCodeColours[code]) << "code " << code;
  for (int row = 0; row < 17; ++row) {
    bool labelled = false;
    // Scans the strip left of the first glyph column over the glyph's full height, stopping 2 * s
    // short of the glyphs. One pixel in the label colour is enough; the digits themselves are not
    // checked.
    for (int y = layout.GlyphY(row * 10); y < layout.GlyphY(row * 10) + 24 * s; ++y)
      for (int x = 0; x < layout.GlyphX(0) - 2 * s; ++x) labelled |= image.At(x, y) == kPreviewLabel;
    EXPECT_TRUE(labelled) << "no number beside cell row " << row;
  }
}

TEST(FontPreview, RefusesScalesOutsideItsRange) {
  // The stream has its full size, so the scale is the only argument out of the ordinary.
  EXPECT_THROW(RenderFontPreview(Bytes(16320, 0), 0), std::invalid_argument);
  EXPECT_THROW(RenderFontPreview(Bytes(16320, 0), 17), std::invalid_argument);
}

TEST(FontPreview, SampleSheetShowsInkAndSecondColourInEveryGlyphButTheBlank) {
  std::ifstream in(VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp", std::ios::binary);
  const Bytes file(std::istreambuf_iterator<char>(in), {});
  RegionBuffer stream;
  // The conversion appends to the buffer, so it must start empty for the stream to begin at glyph
  // 0.
  ConvertFontSheet(file, stream);
  const FontPreviewLayout layout(1);
  const RgbImage image = RenderFontPreview(stream.Bytes(), 1);
  EXPECT_EQ(ReadBack(image, layout, 170), stream.Bytes());
  for (int g = 1; g < 170; ++g) {
    std::map<int, int> seen;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 16; ++x) {
        const Rgb c = image.At(layout.GlyphX(g) + x, layout.GlyphY(g) + y);
        // Counts pixels by code; a colour outside the table would be counted under the key one
        // past the last code.
        seen[static_cast<int>(std::find(kGlyphCodeColours.begin(), kGlyphCodeColours.end(), c) - kGlyphCodeColours.begin())]++;
      }
    // Indexing the map with a code that never occurred gives 0, so a missing code needs no
    // separate lookup.
    EXPECT_GT(seen[1], 0) << "glyph " << g << " has no ink";
    EXPECT_GT(seen[0], 0) << "glyph " << g << " has no background";
    EXPECT_EQ(seen[3], 0) << "glyph " << g;
  }
}

}  // namespace
}  // namespace vireo
