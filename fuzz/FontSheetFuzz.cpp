// libFuzzer target: the font sheet conversion on file contents of any size.
//
// Most fuzzed inputs are far shorter than a font sheet (74 518 bytes), so
// besides the input taken as it stands the target builds files of sizes
// around that boundary from it: the input's first byte chooses the way, the
// second a size between 74 518 - 128 and 74 518 + 127, and the rest of the
// input is repeated to fill the file. Each file lives in a heap block of its
// exact size, so that a read past its end is an AddressSanitizer report.
//
// Checked on every input: a file shorter than 74 518 bytes raises the stream
// read error and appends nothing; a longer one appends exactly 16 320 bytes,
// every 2-bit code among them 0, 1 or 2, and the bytes after the pixel array
// play no part.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "fonts/FontSheet.h"
#include "base/Exception.h"
#include "base/RegionBuffer.h"

namespace {

// A file of exactly `size` bytes filled with `pattern` over and over (zeros
// when the pattern is empty).
std::unique_ptr<std::uint8_t[]> Tiled(std::span<const std::uint8_t> pattern, std::size_t size) {
  auto file = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (pattern.empty()) {
    std::memset(file.get(), 0, size);
    return file;
  }
  // The pattern once, then the filled part copied after itself.
  std::size_t filled = std::min(pattern.size(), size);
  std::memcpy(file.get(), pattern.data(), filled);
  while (filled < size) {
    const std::size_t n = std::min(filled, size - filled);
    std::memcpy(file.get() + filled, file.get(), n);
    filled += n;
  }
  return file;
}

// Converts one file and checks what the conversion promises; returns the
// stream (empty when the file was refused).
vireo::RegionBuffer ConvertAndCheck(std::span<const std::uint8_t> file) {
  vireo::RegionBuffer glyphs;
  bool refused = false;
  try {
    vireo::ConvertFontSheet(file, glyphs);
  } catch (const vireo::EReadError&) {
    refused = true;
  }
  if (refused != (file.size() < vireo::kFontSheetMinFileSize)) std::abort();
  if (refused) {
    if (!glyphs.Empty()) std::abort();  // a refused file appends nothing
    return glyphs;
  }
  if (glyphs.Size() != vireo::kGlyphStreamSize) std::abort();
  for (std::size_t i = 0; i < glyphs.Size(); ++i) {
    const std::uint8_t b = glyphs.Data()[i];
    // Code 3 (bits 11) is never made.
    for (int n = 0; n < 4; ++n)
      if (((b >> (2 * n)) & 3) == 3) std::abort();
  }
  return glyphs;
}

void CheckFile(std::span<const std::uint8_t> file) {
  const vireo::RegionBuffer glyphs = ConvertAndCheck(file);
  if (glyphs.Empty() || file.size() == vireo::kFontSheetMinFileSize) return;
  // Whatever follows the pixel array has no effect: the file cut right after
  // it gives the same stream.
  auto cut = std::make_unique<std::uint8_t[]>(vireo::kFontSheetMinFileSize);
  std::memcpy(cut.get(), file.data(), vireo::kFontSheetMinFileSize);
  const vireo::RegionBuffer again = ConvertAndCheck({cut.get(), vireo::kFontSheetMinFileSize});
  if (again.Bytes() != glyphs.Bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as it stands, in a block of its own exact size.
  auto exact = Tiled({data, size}, size);
  CheckFile({exact.get(), size});

  if (size < 2 || (data[0] & 1) == 0) return 0;
  // A file of a size near the smallest one that converts, tiled from the rest
  // of the input.
  const std::size_t fileSize = vireo::kFontSheetMinFileSize - 128 + data[1];
  const auto tiled = Tiled({data + 2, size - 2}, fileSize);
  CheckFile({tiled.get(), fileSize});
  return 0;
}
