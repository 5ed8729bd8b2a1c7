// The font sheet conversion, checked byte for byte against sheets built here
// pixel by pixel, and against the committed sample sheet read as an image.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fonts/FontSheet.h"
#include "base/Exception.h"
#include "base/RegionBuffer.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMinFile = 74518;
constexpr std::size_t kStream = 16320;
constexpr std::uint8_t kPaper = 7;  // any index that is neither ink (0) nor the second colour (255)

// A bitmap file of the plain layout: 1 078 header bytes, then 408 rows of 180
// palette indexes stored bottom-up.
struct Sheet {
  Bytes file;
  explicit Sheet(std::uint8_t fill = kPaper, std::size_t size = kMinFile) : file(size, fill) {
    std::fill_n(file.begin(), 1078, std::uint8_t{0});
  }
  std::uint8_t& Pixel(int x, int y) { return file.at(1078 + static_cast<std::size_t>(407 - y) * 180 + x); }
  Bytes Convert() const {
    RegionBuffer out;
    ConvertFontSheet(file, out);
    return out.Bytes();
  }
};

// Ink (index 0) is code 1, the second colour (index 255) code 2, anything else 0.
int CodeOf(std::uint8_t index) { return index == 0 ? 1 : index == 255 ? 2 : 0; }

Sheet RandomSheet(unsigned seed) {
  std::mt19937 rng(seed);
  // Weighted towards the three classes so that every byte value turns up.
  const std::array<std::uint8_t, 6> choices = {0, 255, 7, 2, 1, 254};
  Sheet sheet;
  for (int y = 0; y < 408; ++y)
    for (int x = 0; x < 180; ++x) sheet.Pixel(x, y) = choices[rng() % choices.size()];
  return sheet;
}

// The glyph row of the device's documentation: indexes 0 0 255 7 / 255 255 0 2
// / 0 0 0 0 / 7 7 7 255 give the bytes 0x25 0x1A 0x55 0x80.
constexpr std::array<std::uint8_t, 16> kExampleRow = {0, 0, 255, 7, 255, 255, 0, 2, 0, 0, 0, 0, 7, 7, 7, 255};
constexpr std::array<std::uint8_t, 4> kExampleBytes = {0x25, 0x1A, 0x55, 0x80};

void ExpectOnly(const Bytes& stream, std::size_t at, const std::array<std::uint8_t, 4>& bytes) {
  ASSERT_EQ(stream.size(), kStream);
  for (std::size_t i = 0; i < kStream; ++i) {
    const std::uint8_t want = (i >= at && i < at + 4) ? bytes[i - at] : 0;
    ASSERT_EQ(stream[i], want) << "stream byte " << i;
  }
}

TEST(FontSheet, ExampleRowInEveryCornerOfTheSheet) {
  struct Case {
    const char* name;
    int glyph, row;
  };
  for (const Case& c : {Case{"first glyph, top row", 0, 0}, Case{"glyph 10 starts at byte 960", 10, 0},
                        Case{"glyph 137, row 11", 137, 11}, Case{"last glyph, bottom row", 169, 23}}) {
    SCOPED_TRACE(c.name);
    Sheet sheet;
    const int x0 = (c.glyph % 10) * 18, y = (c.glyph / 10) * 24 + c.row;
    for (int j = 0; j < 16; ++j) sheet.Pixel(x0 + 1 + j, y) = kExampleRow[j];
    ExpectOnly(sheet.Convert(), static_cast<std::size_t>(c.glyph) * 96 + c.row * 4, kExampleBytes);
  }
}

TEST(FontSheet, StreamEndsComeFromTheLastAndFirstStoredRows) {
  // The top row of the top-left cell is the last row in the file; the bottom
  // row of the bottom-right cell the first.
  struct Case {
    const char* name;
    std::size_t fileOffset, streamOffset;
  };
  for (const Case& c : {Case{"first four bytes", 74339, 0}, Case{"last four bytes", 1241, kStream - 4},
                        Case{"glyph 10 is image row 24", 1078 + (407 - 24) * 180 + 1, 960}}) {
    SCOPED_TRACE(c.name);
    Sheet sheet;
    std::copy(kExampleRow.begin(), kExampleRow.end(), sheet.file.begin() + static_cast<std::ptrdiff_t>(c.fileOffset));
    ExpectOnly(sheet.Convert(), c.streamOffset, kExampleBytes);
  }
}

struct SizeCase {
  const char* name;
  std::size_t size;
  bool converts;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FontSheetSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FontSheetSize, ShortFilesRaiseTheStreamReadErrorAndAppendNothing) {
  Bytes file = RandomSheet(7).file;
  file.resize(GetParam().size, 0x5A);
  // A buffer that already holds something shows that nothing at all is added.
  RegionBuffer out(Bytes{0xEE});
  if (GetParam().converts) {
    ConvertFontSheet(file, out);
    EXPECT_EQ(out.Size(), 1 + kStream);
  } else {
    try {
      ConvertFontSheet(file, out);
      FAIL() << "no error for " << GetParam().size << " bytes";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
    EXPECT_EQ(out.Bytes(), Bytes{0xEE});
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FontSheetSize,
                         testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"HeadersOnly", 1078, false},
                                         SizeCase{"OneByteShort", kMinFile - 1, false},
                                         SizeCase{"Exact", kMinFile, true},
                                         SizeCase{"LongerThanABitmap", kMinFile + 5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FontSheet, OnlyThePixelArrayCounts) {
  const Sheet plain = RandomSheet(11);
  const Bytes want = plain.Convert();

  Sheet headers = plain;  // a real header and a palette that maps nothing as expected
  const std::string bmp = "BM";
  std::copy(bmp.begin(), bmp.end(), headers.file.begin());
  for (std::size_t i = 2; i < 1078; ++i) headers.file[i] = static_cast<std::uint8_t>(i * 37);
  EXPECT_EQ(headers.Convert(), want) << "header and palette bytes changed the stream";

  Sheet trailing = plain;
  trailing.file.resize(kMinFile + 4096);
  std::fill(trailing.file.begin() + kMinFile, trailing.file.end(), std::uint8_t{0});
  EXPECT_EQ(trailing.Convert(), want) << "bytes after the pixel array changed the stream";

  Sheet gaps = plain;  // cell columns 0 and 17 are gaps between glyphs
  for (int y = 0; y < 408; ++y)
    for (int c = 0; c < 10; ++c) {
      gaps.Pixel(18 * c, y) ^= 0xFF;
      gaps.Pixel(18 * c + 17, y) = static_cast<std::uint8_t>(y + c);
    }
  EXPECT_EQ(gaps.Convert(), want) << "the unused cell columns changed the stream";
}

TEST(FontSheet, UniformSheets) {
  struct Case {
    std::uint8_t index, byte;
  };
  for (const Case& c : {Case{0, 0x55}, Case{255, 0xAA}, Case{7, 0x00}, Case{2, 0x00}, Case{1, 0x00}, Case{254, 0x00},
                        Case{128, 0x00}}) {
    SCOPED_TRACE(testing::Message() << "palette index " << int(c.index));
    const Bytes stream = Sheet(c.index).Convert();
    ASSERT_EQ(stream.size(), kStream);
    EXPECT_EQ(std::count(stream.begin(), stream.end(), c.byte), static_cast<std::ptrdiff_t>(kStream));
  }
}

TEST(FontSheet, OnePixelChangingClassChangesExactlyOneByte) {
  struct Case {
    const char* name;
    int x, y;
    std::uint8_t to;
    std::size_t byte;
    int shift;  // of the pixel's two bits in that byte
  };
  const Case cases[] = {
      {"leftmost glyph pixel to ink", 1, 0, 0, 0, 0},
      {"rightmost glyph pixel to second colour", 16, 0, 255, 3, 6},
      {"inside glyph 23 to ink", 18 * 3 + 5, 24 * 2 + 7, 0, 96 * 23 + 4 * 7 + 1, 0},
      {"glyph 58 pixel 11 to second colour", 18 * 8 + 12, 24 * 5 + 23, 255, 96 * 58 + 4 * 23 + 2, 6},
      {"last glyph's last pixel to ink", 178, 407, 0, kStream - 1, 6},
  };
  const Sheet base = RandomSheet(3);
  const Bytes before = base.Convert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint8_t from : {std::uint8_t{0}, std::uint8_t{255}, std::uint8_t{2}}) {
      if (from == c.to) continue;
      Sheet a = base, b = base;
      a.Pixel(c.x, c.y) = from;
      b.Pixel(c.x, c.y) = c.to;
      const Bytes sa = a.Convert(), sb = b.Convert();
      std::vector<std::size_t> differing;
      for (std::size_t i = 0; i < kStream; ++i)
        if (sa[i] != sb[i]) differing.push_back(i);
      ASSERT_EQ(differing, std::vector<std::size_t>{c.byte}) << "from index " << int(from);
      EXPECT_EQ((sa[c.byte] >> c.shift) & 3, CodeOf(from));
      EXPECT_EQ((sb[c.byte] >> c.shift) & 3, CodeOf(c.to));
      EXPECT_EQ(sa[c.byte] & ~(3 << c.shift), sb[c.byte] & ~(3 << c.shift));
    }
  }
}

TEST(FontSheet, EveryByteIsAtMostTwoCodesOfTwo) {
  const Bytes stream = RandomSheet(5).Convert();
  EXPECT_EQ(*std::max_element(stream.begin(), stream.end()), 0xAA);
  for (std::uint8_t b : stream)
    for (int n = 0; n < 4; ++n) ASSERT_NE((b >> (2 * n)) & 3, 3) << "code 3 in byte " << int(b);
}

// The committed sample, read as a bitmap through its own header, and its
// stream computed pixel by pixel, glyph by glyph.
class SampleSheet : public testing::Test {
 protected:
  static Bytes Load() {
    std::ifstream in(VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static std::uint32_t U32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }
};

TEST_F(SampleSheet, IsAPlain8BitBitmapOfTheSheetSize) {
  const Bytes file = Load();
  ASSERT_EQ(file.size(), kMinFile);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(U32(file, 10), 1078u) << "pixel data offset";
  EXPECT_EQ(U32(file, 14), 40u) << "information header size";
  EXPECT_EQ(U32(file, 18), 180u);
  EXPECT_EQ(U32(file, 22), 408u) << "a positive height: rows stored bottom-up";
  EXPECT_EQ(file[28] | file[29] << 8, 8) << "bits per pixel";
  EXPECT_EQ(U32(file, 30), 0u) << "compression";
}

TEST_F(SampleSheet, ConvertsToTheGlyphsOfItsPixels) {
  const Bytes file = Load();
  ASSERT_EQ(file.size(), kMinFile);
  const std::uint32_t offset = U32(file, 10), width = U32(file, 18), height = U32(file, 22);
  const std::uint32_t stride = (width + 3) / 4 * 4;
  auto pixel = [&](int x, int y) { return file[offset + (height - 1 - y) * stride + x]; };

  RegionBuffer out;
  ConvertFontSheet(file, out);
  const Bytes& stream = out.Bytes();
  ASSERT_EQ(stream.size(), kStream);

  int inkedGlyphs = 0, ink = 0, second = 0;
  for (int g = 0; g < 170; ++g) {
    const int left = (g % 10) * 18 + 1, top = (g / 10) * 24;
    bool inked = false;
    for (int t = 0; t < 24; ++t)
      for (int j = 0; j < 16; ++j) {
        const std::uint8_t v = pixel(left + j, top + t);
        const int want = CodeOf(v);
        const int got = (stream[96 * g + 4 * t + j / 4] >> (2 * (j % 4))) & 3;
        ASSERT_EQ(got, want) << "glyph " << g << " row " << t << " pixel " << j;
        inked |= want == 1;
        ink += want == 1;
        second += want == 2;
      }
    inkedGlyphs += inked;
  }
  // Glyph 0 is the blank; every other glyph of the sample has ink, and the
  // edges of the strokes use the second colour.
  EXPECT_EQ(inkedGlyphs, 169);
  EXPECT_TRUE(std::all_of(stream.begin(), stream.begin() + 96, [](std::uint8_t b) { return b == 0; }));
  EXPECT_GT(ink, 170 * 20);
  EXPECT_GT(second, 170 * 5);
}

}  // namespace
}  // namespace vireo
