/*
 * Converts a font sheet into its glyph stream and draws that stream as a PNG picture, without
 * touching a device. The parsed command stores a call of RunFontPreview, which loads, converts,
 * checks the header, renders, writes and counts, in that order. The picture and the printed counts
 * come from the same glyph buffer, so they describe the same data. A file error ends the run with
 * kExitFileError, while an unusual header only gives a warning.
 */
#include <iostream>
#include <memory>
#include <string>

#include "cli/PngWriter.h"
#include "cli/Subcommands.h"
#include "fonts/FontPreview.h"
#include "fonts/FontSheet.h"
#include "base/CommandScope.h"
#include "base/FileImage.h"
#include "base/RegionBuffer.h"

namespace vireo::cli {
namespace {

struct FontPreviewOptions {
  std::string Sheet;
  std::string Picture;
  int Scale = 3;
};

// Reads four bytes, lowest first: 36 04 00 00 gives 1078. The caller must make sure that at + 4
// lies within the file. The top byte is widened before its shift, since 0x80 or more shifted by 24
// would not fit an int.
std::uint32_t U32(const RegionBuffer& file, std::size_t at) {
  const std::uint8_t* b = file.Data() + at;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The device reads the pixel array at a fixed place whatever the header says;
// a sheet saved in another format converts into nonsense without an error.
// Say so here, where a technician can still look before sending it.
void WarnAboutHeader(const RegionBuffer& file) {
  // 54 bytes hold a bitmap's file header and basic info header; the reads below reach no further
  // than byte 33.
  if (file.Size() < 54) return;
  const std::uint8_t* b = file.Data();
  // Width and height are signed in the format: a bitmap stored top row first has a negative
  // height, so -408 is shown as such and counts as not plain.
  const auto width = static_cast<std::int32_t>(U32(file, 18));
  const auto height = static_cast<std::int32_t>(U32(file, 22));
  const int bits = b[28] | b[29] << 8;
  // Plain means the BM mark, pixels at the expected offset, the exact size, 8 bits per pixel and a
  // compression field of 0. The range in the warning is 180 x 408 = 73440 bytes, from 1078 to
  // 74517.
  const bool plain = b[0] == 'B' && b[1] == 'M' && U32(file, 10) == kFontSheetPixelOffset && width == kFontSheetWidth &&
                     height == kFontSheetHeight && bits == 8 && U32(file, 30) == 0;
  if (!plain) {
    std::cerr << "warning: not a plain 180 x 408 8-bit bitmap (header: " << width << " x " << height << ", " << bits
              << " bits per pixel, pixel data at " << U32(file, 10)
              << "); the device takes bytes 1078 to 74517 as the pixels all the same\n";
  }
}

int RunFontPreview(const FontPreviewOptions& options) {
  RegionBuffer glyphs;
  RegionBuffer file;
  try {
    file = LoadWholeFile(options.Sheet);
    ConvertFontSheet(file.Bytes(), glyphs);
  } catch (const std::exception& e) {
    std::cerr << "vireo-boot font-preview: " << ExceptionMessage(e) << '\n';
    return kExitFileError;
  }
  // Runs only after the conversion succeeded, so a sheet that cannot be converted gives its error
  // alone.
  WarnAboutHeader(file);

  const RgbImage picture = RenderFontPreview(glyphs.Bytes(), options.Scale);
  std::string error;
  if (!WritePng(options.Picture, picture, error)) {
    std::cerr << "vireo-boot font-preview: cannot write " << options.Picture << ": " << error << '\n';
    return kExitFileError;
  }

  int blank = 0, withSecond = 0;
  // A glyph byte holds ink in its even bits (0x55) and the second colour in its odd bits (0xAA). A
  // byte 0x41 sets only `ink`, 0x02 only `second`. A glyph is blank when no byte sets either, so
  // one drawn wholly in the second colour is not blank.
  for (int g = 0; g < kGlyphCount; ++g) {
    bool ink = false, second = false;
    for (int i = 0; i < kGlyphBytes; ++i) {
      const std::uint8_t b = glyphs.Data()[g * kGlyphBytes + i];
      ink |= (b & 0x55) != 0;
      second |= (b & 0xAA) != 0;
    }
    blank += !ink && !second;
    withSecond += second;
  }
  std::cout << options.Picture << ": " << picture.Width() << " x " << picture.Height() << " pixels, "
            << kGlyphCount << " glyphs (" << blank << " blank, " << withSecond << " with the second colour)\n";
  return kExitOk;
}

}  // namespace

void AddFontPreviewCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<FontPreviewOptions>();
  CLI::App* command = app.add_subcommand(
      "font-preview",
      "Draw the glyph stream of a font sheet exactly as Send fonts would write it to the device: "
      "170 glyphs of 16 x 24 pixels in the sheet's 10 x 17 grid, ink (palette index 0) black, the "
      "second colour (index 255) red, every other index white, glyph numbers beside the grid. "
      "Exit 0 when the picture was written, 3 for a file error.");
  command->add_option("SHEET", options->Sheet, "Font sheet (.bmp)")->required();
  command->add_option("-o,--output", options->Picture, "PNG picture to write")->required();
  // The range is enforced while parsing, so RenderFontPreview gets no scale outside it from the
  // command line.
  command->add_option("--scale", options->Scale, "Picture pixels per glyph pixel")
      ->check(CLI::Range(kMinPreviewScale, kMaxPreviewScale))
      ->capture_default_str();
  command->callback([&action, options] { action = [options] { return RunFontPreview(*options); }; });
}

}  // namespace vireo::cli
