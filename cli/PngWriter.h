#pragma once

#include <string>

#include "fonts/FontPreview.h"

namespace vireo::cli {

// Writes an RGB picture to a PNG file with stb_image_write (the same encoder
// on every system). False, with the reason in
// `error`, when the file cannot be written.
bool WritePng(const std::string& path, const RgbImage& image, std::string& error);

}  // namespace vireo::cli
