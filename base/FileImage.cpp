/*
 * Loads a file into a RegionBuffer, checking its kind and size before any memory is taken for it.
 */
#include "base/FileImage.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/Exception.h"
#include "base/FileNames.h"

namespace vireo {

RegionBuffer LoadWholeFile(const std::string& path) {
  const std::filesystem::path file = SystemPath(path);
  // With `ec`, a missing file gives false instead of throwing, and the open below reports it.
  std::error_code ec;
  // A folder opens as a stream on some systems but has no bytes to give.
  if (std::filesystem::is_directory(file, ec)) throw EFOpenError(path);

  std::ifstream in(file, std::ios::binary);
  if (!in) throw EFOpenError(path);

  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) throw EReadError();
  // 0x7FFFFFFF bytes is the largest size accepted.
  if (static_cast<std::uint64_t>(end) >= kMaxFileSize) {
    throw Exception("File too large (2 GiB or more): " + path);
  }
  in.seekg(0, std::ios::beg);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  // An empty file skips the read; one that shrank since it was measured throws.
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), end)) throw EReadError();
  return RegionBuffer(std::move(bytes));
}

}  // namespace vireo
