#include "cli/PngWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

// stb_image_write is header-only: this file holds its one implementation.
// Only the PNG writer is used; no file name goes through stb (the file is
// opened here), so its stdio helpers are left out.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "base/FileNames.h"

namespace vireo::cli {

namespace {

struct FileSink {
  std::FILE* File;
  bool Failed = false;
  int Cause = 0;
};

void WriteToFile(void* context, void* data, int size) {
  auto* sink = static_cast<FileSink*>(context);
  if (sink->Failed || size <= 0) return;
  errno = 0;
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), sink->File) != static_cast<std::size_t>(size)) {
    sink->Failed = true;
    sink->Cause = errno;
  }
}

std::string Reason(const char* what, int cause) {
  std::string text = what;
  if (cause != 0) text += std::string(" (") + std::strerror(cause) + ")";
  return text;
}

}  // namespace

bool WritePng(const std::string& path, const RgbImage& image, std::string& error) {
  errno = 0;
  std::FILE* file = vireo::OpenCFile(path, "wb");
  if (file == nullptr) {
    error = Reason("cannot create the file", errno);
    return false;
  }
  FileSink sink{file};
  const int encoded = stbi_write_png_to_func(WriteToFile, &sink, image.Width(), image.Height(), 3,
                                             image.Bytes().data(), image.Width() * 3);
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  const int closeCause = errno;
  if (encoded != 0 && !sink.Failed && closed) return true;

  // Half a picture is no picture: the file goes.
  std::error_code ignored;
  std::filesystem::remove(vireo::SystemPath(path), ignored);
  if (encoded == 0) {
    error = "the picture could not be encoded";
  } else {
    error = Reason("the file could not be written", sink.Failed ? sink.Cause : closeCause);
  }
  return false;
}

}  // namespace vireo::cli
