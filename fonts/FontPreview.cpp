/*
 * Draws a font's glyph stream as an RGB picture: a grid of glyphs with column and row numbers, and
 * a colour key below. The layout is fixed in units of one glyph pixel, and FontPreviewLayout
 * multiplies it by the scale to give picture positions. RenderFontPreview paints from back to
 * front, so later rectangles cover earlier ones, and all its drawing goes through the clipping
 * FillRect.
 */
#include "fonts/FontPreview.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fonts/FontSheet.h"

namespace vireo {

// The width is widened before multiplying, so the byte count is not computed in int.
RgbImage::RgbImage(int width, int height, Rgb fill)
    : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * height * 3) {
  FillRect(0, 0, width, height, fill);
}

Rgb RgbImage::At(int x, int y) const {
  // Rows follow each other without padding, three bytes a pixel: in an image 10 wide, x 2, y 1
  // starts at byte 36. At and Set expect a position inside the image.
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {bytes_[i], bytes_[i + 1], bytes_[i + 2]};
}

void RgbImage::Set(int x, int y, Rgb colour) {
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  bytes_[i] = colour.R;
  bytes_[i + 1] = colour.G;
  bytes_[i + 2] = colour.B;
}

void RgbImage::FillRect(int x, int y, int width, int height, Rgb colour) {
  // Clips to the image: x -2 with width 5 fills columns 0 to 2. A rectangle wholly outside leaves
  // the loops empty.
  const int x0 = std::max(x, 0), x1 = std::min(x + width, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + height, height_);
  for (int row = y0; row < y1; ++row)
    for (int column = x0; column < x1; ++column) Set(column, row, colour);
}

namespace {

// The layout in units of one glyph pixel; multiplied by the scale.
constexpr int kMargin = 3;
constexpr int kDigitWidth = 3, kDigitHeight = 5, kDigitAdvance = 4;
constexpr int kLine = 2;  // grid line width
constexpr int kPitchX = kGlyphWidth + kLine, kPitchY = kGlyphHeight + kLine;
constexpr int kRowLabelWidth = 3 * kDigitAdvance - 1;  // up to "160"
constexpr int kGridX = kMargin + kRowLabelWidth + 3;
constexpr int kGridY = kMargin + kDigitHeight + 3;
// The extra line closes the grid on its far side, as each pitch holds just one line.
constexpr int kGridWidth = kFontCellsAcross * kPitchX + kLine;
constexpr int kGridHeight = kFontCellsDown * kPitchY + kLine;
constexpr int kKeyY = kGridY + kGridHeight + 4;
constexpr int kSwatch = 5;
constexpr int kKeyPitch = 20;
constexpr int kWidth = kGridX + kGridWidth + kMargin;
// The 1 is the lower edge of the frame around a key swatch.
constexpr int kHeight = kKeyY + kSwatch + 1 + kMargin;

// A 3 x 5 digit font, one row of three bits per entry, leftmost pixel in the
// high bit: enough for glyph numbers without a font library.
constexpr std::uint8_t kDigits[10][kDigitHeight] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Takes its position in layout units, not picture pixels. The number must not be negative, as
// kDigits has no minus sign.
void DrawNumber(RgbImage& image, int scale, int unitX, int unitY, int number) {
  const std::string text = std::to_string(number);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto& digit = kDigits[text[i] - '0'];
    for (int row = 0; row < kDigitHeight; ++row)
      for (int column = 0; column < kDigitWidth; ++column)
        if (digit[row] & (4 >> column))
          image.FillRect((unitX + static_cast<int>(i) * kDigitAdvance + column) * scale, (unitY + row) * scale,
                         scale, scale, kPreviewLabel);
  }
}

// The last digit needs no gap after it: 160 is 11 units wide, 0 is 3.
int NumberWidth(int number) { return static_cast<int>(std::to_string(number).size()) * kDigitAdvance - 1; }

}  // namespace

FontPreviewLayout::FontPreviewLayout(int scale) : scale_(scale) {
  if (scale < kMinPreviewScale || scale > kMaxPreviewScale)
    throw std::invalid_argument("preview scale must be 1 to 16, not " + std::to_string(scale));
}

int FontPreviewLayout::Width() const { return kWidth * scale_; }
int FontPreviewLayout::Height() const { return kHeight * scale_; }
int FontPreviewLayout::GlyphX(int glyph) const { return (kGridX + kLine + (glyph % kFontCellsAcross) * kPitchX) * scale_; }
int FontPreviewLayout::GlyphY(int glyph) const { return (kGridY + kLine + (glyph / kFontCellsAcross) * kPitchY) * scale_; }
// The 1 leaves room for the swatch's frame, so the first frame lines up with the grid's left edge.
int FontPreviewLayout::KeyX(int code) const { return (kGridX + 1 + code * kKeyPitch) * scale_; }
int FontPreviewLayout::KeyY() const { return kKeyY * scale_; }

RgbImage RenderFontPreview(std::span<const std::uint8_t> glyphStream, int scale) {
  // Refuses a bad scale by throwing, before the image is allocated.
  const FontPreviewLayout layout(scale);
  RgbImage image(layout.Width(), layout.Height(), kPreviewBackground);
  // The whole grid gets the line colour; the lines are what the glyphs leave uncovered. Cells
  // without a glyph stay in this colour.
  image.FillRect(kGridX * scale, kGridY * scale, kGridWidth * scale, kGridHeight * scale, kPreviewGridLine);

  for (int column = 0; column < kFontCellsAcross; ++column)
    DrawNumber(image, scale, kGridX + kLine + column * kPitchX + (kGlyphWidth - kDigitWidth) / 2, kMargin, column);
  for (int row = 0; row < kFontCellsDown; ++row) {
    const int first = row * kFontCellsAcross;
    // Aligned right, ending 3 units before the grid: 0 starts at unit 11, 160 at unit 3.
    DrawNumber(image, scale, kGridX - 3 - NumberWidth(first), kGridY + kLine + row * kPitchY + (kGlyphHeight - kDigitHeight) / 2,
               first);
  }

  // An incomplete glyph at the end of the stream is left out, as are glyphs beyond kGlyphCount.
  const int glyphs = static_cast<int>(std::min<std::size_t>(glyphStream.size() / kGlyphBytes, kGlyphCount));
  for (int g = 0; g < glyphs; ++g) {
    const std::uint8_t* glyph = glyphStream.data() + static_cast<std::size_t>(g) * kGlyphBytes;
    for (int y = 0; y < kGlyphHeight; ++y)
      for (int x = 0; x < kGlyphWidth; ++x) {
        // Four pixels a byte, the leftmost in the lowest two bits: 0xE4 gives codes 0, 1, 2, 3.
        // Pixel 5 is in the row's second byte, shifted by 2.
        const int code = (glyph[y * kGlyphRowBytes + x / 4] >> (2 * (x % 4))) & 3;
        image.FillRect(layout.GlyphX(g) + x * scale, layout.GlyphY(g) + y * scale, scale, scale,
                       kGlyphCodeColours[code]);
      }
  }

  // The key shows codes 0 to 2, while a glyph pixel may also hold 3.
  for (int code = 0; code < 3; ++code) {
    const int x = layout.KeyX(code), y = layout.KeyY();
    image.FillRect(x - scale, y - scale, (kSwatch + 2) * scale, (kSwatch + 2) * scale, kPreviewGridLine);
    image.FillRect(x, y, kSwatch * scale, kSwatch * scale, kGlyphCodeColours[code]);
    // DrawNumber scales by itself, so x goes back to units; the division is exact because KeyX is
    // a multiple of the scale.
    DrawNumber(image, scale, x / scale + kSwatch + 3, kKeyY, code);
  }
  return image;
}

}  // namespace vireo
