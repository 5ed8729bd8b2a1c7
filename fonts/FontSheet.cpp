#include "fonts/FontSheet.h"

#include <array>

#include "base/Exception.h"

namespace vireo {

void ConvertFontSheet(std::span<const std::uint8_t> file, RegionBuffer& glyphs) {
  if (file.size() < kFontSheetMinFileSize) throw EReadError();
  const std::uint8_t* pixels = file.data() + kFontSheetPixelOffset;

  // Built whole before it is appended, so that the caller's buffer only ever
  // holds a complete stream.
  std::array<std::uint8_t, kGlyphStreamSize> stream{};
  std::size_t out = 0;
  for (int cellRow = 0; cellRow < kFontCellsDown; ++cellRow) {
    for (int cellColumn = 0; cellColumn < kFontCellsAcross; ++cellColumn) {
      for (int glyphRow = 0; glyphRow < kGlyphHeight; ++glyphRow) {
        const int y = cellRow * kFontCellHeight + glyphRow;
        const std::uint8_t* row =
            pixels + static_cast<std::size_t>(kFontSheetHeight - 1 - y) * kFontSheetWidth + cellColumn * kFontCellWidth;
        // Cell columns 0 and 17 are the gaps between glyphs and are not sent.
        for (int k = 0; k < kGlyphRowBytes; ++k) {
          std::uint8_t value = 0;
          for (int n = 0; n < 4; ++n) value |= static_cast<std::uint8_t>(PixelCode(row[1 + 4 * k + n]) << (2 * n));
          stream[out++] = value;
        }
      }
    }
  }
  glyphs.Append(stream.data(), stream.size());
}

}  // namespace vireo
