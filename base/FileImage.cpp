#include "base/FileImage.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/Exception.h"
#include "base/FileNames.h"

namespace vireo {

RegionBuffer LoadWholeFile(const std::string& path) {
  const std::filesystem::path file = SystemPath(path);
  std::error_code ec;
  // A folder opens as a stream on some systems but has no bytes to give.
  if (std::filesystem::is_directory(file, ec)) throw EFOpenError(path);

  std::ifstream in(file, std::ios::binary);
  if (!in) throw EFOpenError(path);

  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) throw EReadError();
  if (static_cast<std::uint64_t>(end) >= kMaxFileSize) {
    throw Exception("File too large (2 GiB or more): " + path);
  }
  in.seekg(0, std::ios::beg);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), end)) throw EReadError();
  return RegionBuffer(std::move(bytes));
}

namespace {

// A name beside `path` that no other writer of this process or another uses.
std::string TemporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return path + ".partial-" + std::to_string(now) + "-" + std::to_string(counter++);
}

}  // namespace

void SaveWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = SystemPath(TemporaryNameFor(path));
  const std::filesystem::path target = SystemPath(path);
  std::error_code ec;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw Exception("Cannot create file " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temporary, ec);
      throw Exception("Cannot write file " + path);
    }
  }
  std::filesystem::rename(temporary, target, ec);
#ifdef _WIN32
  // Where the C library's rename will not replace an existing file, the old
  // one goes first (the new one is complete by now).
  if (ec && std::filesystem::is_regular_file(target)) {
    std::error_code removed;
    if (std::filesystem::remove(target, removed)) {
      ec.clear();
      std::filesystem::rename(temporary, target, ec);
    }
  }
#endif
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw Exception("Cannot write file " + path + " (" + ec.message() + ")");
  }
}

}  // namespace vireo
