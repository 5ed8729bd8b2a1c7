// The preview's PNG file, read back with libpng, holds the rendered pixels.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "cli/PngWriter.h"
#include "fonts/FontPreview.h"
#include "tests/support/TempDir.h"

namespace vireo {
namespace {

// A rendered preview is written with cli::WritePng and decoded again by ReadPng into tightly
// packed RGB rows, which can be compared byte for byte with the picture's own. When decoding
// fails, ReadPng returns no bytes and leaves width and height untouched, so the caller's zeros
// make the comparison fail. A second test checks the error text of a write that cannot succeed.
std::vector<std::uint8_t> ReadPng(const std::string& path, int& width, int& height) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return {};
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from it at three bytes a
  // pixel.
  png.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) return {};
  width = static_cast<int>(png.width);
  height = static_cast<int>(png.height);
  return pixels;
}

TEST(PngWriter, PictureReadsBackPixelForPixel) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(1);
  std::vector<std::uint8_t> stream(16320);
  for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
  const RgbImage picture = RenderFontPreview(stream, 2);

  test::TempDir dir;
  const std::string path = dir.Path() + "/preview.png";
  std::string error;
  ASSERT_TRUE(cli::WritePng(path, picture, error)) << error;
  int width = 0, height = 0;
  const auto pixels = ReadPng(path, width, height);
  EXPECT_EQ(width, picture.Width());
  EXPECT_EQ(height, picture.Height());
  EXPECT_EQ(pixels, picture.Bytes());
}

TEST(PngWriter, UnwritablePathIsReportedWithItsCause) {
  test::TempDir dir;
  // The parent folder is never created, so the file cannot be opened for writing.
  const std::string path = dir.Path() + "/no-such-folder/preview.png";
  std::string error;
  EXPECT_FALSE(cli::WritePng(path, RgbImage(4, 4, Rgb{1, 2, 3}), error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vireo
