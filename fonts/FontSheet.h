#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/RegionBuffer.h"

namespace vireo {

// A font sheet is an uncompressed 8-bit palette bitmap of 180 x 408 pixels:
// 10 x 17 character cells of 18 x 24 pixels. Only the pixel array is read,
// as palette indexes; the headers and the palette colours play no part.
inline constexpr std::size_t kFontSheetPixelOffset = 1078;  // 14 + 40 + 256 * 4
inline constexpr int kFontSheetWidth = 180;
inline constexpr int kFontSheetHeight = 408;
inline constexpr std::size_t kFontSheetPixelBytes = std::size_t{kFontSheetWidth} * kFontSheetHeight;  // 73 440
inline constexpr std::size_t kFontSheetMinFileSize = kFontSheetPixelOffset + kFontSheetPixelBytes;      // 74 518

inline constexpr int kFontCellWidth = 18;
inline constexpr int kFontCellHeight = 24;
inline constexpr int kFontCellsAcross = 10;
inline constexpr int kFontCellsDown = 17;

// A glyph is the cell without its first and last column: 16 x 24 pixels,
// 2 bits per pixel, 4 pixels per byte with the leftmost in the low bits.
inline constexpr int kGlyphWidth = 16;
inline constexpr int kGlyphHeight = 24;
inline constexpr int kGlyphCount = kFontCellsAcross * kFontCellsDown;  // 170
inline constexpr int kGlyphRowBytes = kGlyphWidth / 4;                   // 4
inline constexpr int kGlyphBytes = kGlyphRowBytes * kGlyphHeight;        // 96
inline constexpr std::size_t kGlyphStreamSize = std::size_t{kGlyphBytes} * kGlyphCount;  // 16 320

// The device's 2-bit pixel codes, chosen by the palette index alone.
inline constexpr std::uint8_t kPaletteIndexCode1 = 0;    // -> code 1
inline constexpr std::uint8_t kPaletteIndexCode2 = 255;  // -> code 2; every other index -> code 0

// The 2-bit code of one palette index: 0 -> 1, 255 -> 2, anything else -> 0.
constexpr std::uint8_t PixelCode(std::uint8_t paletteIndex) {
  return paletteIndex == kPaletteIndexCode1 ? 1 : paletteIndex == kPaletteIndexCode2 ? 2 : 0;
}

// Byte offset in the file of image pixel (x, y), y counted from the top: the
// bitmap stores its rows bottom-up.
constexpr std::size_t FontSheetPixelOffset(int x, int y) {
  return kFontSheetPixelOffset + static_cast<std::size_t>(kFontSheetHeight - 1 - y) * kFontSheetWidth +
         static_cast<std::size_t>(x);
}

// Appends the 16 320-byte glyph stream of a font sheet file's content to
// `glyphs`: glyph g = 10 * cell row + cell column, 96 bytes each, rows from the
// top. Throws EReadError ("Stream read error"), appending nothing, when the
// content is shorter than 74 518 bytes; no other content is refused.
void ConvertFontSheet(std::span<const std::uint8_t> file, RegionBuffer& glyphs);

}  // namespace vireo
