#include "cli/PngWriter.h"

#include <png.h>

#include <cerrno>
#include <cstring>

namespace vireo::cli {

bool WritePng(const std::string& path, const RgbImage& image, std::string& error) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.Width());
  png.height = static_cast<png_uint_32>(image.Height());
  png.format = PNG_FORMAT_RGB;
  errno = 0;
  if (png_image_write_to_file(&png, path.c_str(), 0, image.Bytes().data(), image.Width() * 3, nullptr) != 0) {
    return true;
  }
  // libpng's simplified API reports an fopen failure without its cause.
  const int cause = errno;
  error = png.message;
  if (cause != 0) error += std::string(" (") + std::strerror(cause) + ")";
  png_image_free(&png);
  return false;
}

}  // namespace vireo::cli
