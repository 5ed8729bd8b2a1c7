#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vireo {

struct Rgb {
  std::uint8_t R = 0, G = 0, B = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A picture of 8-bit RGB pixels, rows from the top, 3 bytes per pixel.
class RgbImage {
 public:
  RgbImage(int width, int height, Rgb fill);

  int Width() const { return width_; }
  int Height() const { return height_; }
  Rgb At(int x, int y) const;
  void Set(int x, int y, Rgb colour);
  void FillRect(int x, int y, int width, int height, Rgb colour);
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// Colours of the preview. The three codes a sheet can give are far apart, so
// that ink, the second colour and the background cannot be mistaken for each
// other; code 3 never comes out of a sheet and is drawn in a colour that
// stands out if it ever does.
inline constexpr std::array<Rgb, 4> kGlyphCodeColours = {{
    {255, 255, 255},  // 0: background (any palette index but 0 and 255)
    {0, 0, 0},        // 1: ink (palette index 0)
    {220, 40, 40},    // 2: second colour (palette index 255)
    {255, 0, 255},    // 3: not produced by a sheet
}};
inline constexpr Rgb kPreviewBackground = {236, 236, 236};
inline constexpr Rgb kPreviewGridLine = {120, 150, 200};
inline constexpr Rgb kPreviewLabel = {30, 30, 30};

inline constexpr int kMinPreviewScale = 1;
inline constexpr int kMaxPreviewScale = 16;

// Where the preview puts things, in picture pixels. The glyphs stand in the
// sheet's grid of 10 columns and 17 rows, each glyph framed by grid lines; the
// number of the first glyph of each row stands on its left, the column number
// (0 to 9) above each column, and a key of the three codes below the grid.
class FontPreviewLayout {
 public:
  explicit FontPreviewLayout(int scale);

  int Scale() const { return scale_; }
  int Width() const;
  int Height() const;
  // Top-left picture pixel of glyph g's pixel (0, 0); each glyph pixel is a
  // Scale() x Scale() square.
  int GlyphX(int glyph) const;
  int GlyphY(int glyph) const;
  // Top-left corner of the key's swatch of a code (0, 1 or 2).
  int KeyX(int code) const;
  int KeyY() const;

 private:
  int scale_;
};

// Draws the glyph stream as the device will receive it, glyph by glyph and
// pixel by pixel, each 2-bit code in its colour. A stream shorter than a full
// font draws the glyphs it holds whole; the rest of the grid stays empty.
// Throws std::invalid_argument for a scale outside 1 to 16.
RgbImage RenderFontPreview(std::span<const std::uint8_t> glyphStream, int scale);

}  // namespace vireo
