// libFuzzer target: the serial counter file's reader, with any bytes as the
// file. A file it reads is then changed (a port's abandoned numbers voided, a
// number reserved and freed), and what is written back must read again: the
// station never writes a file that the next call refuses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "serials/SerialFile.h"

namespace {

std::string fuzzFolder;

void RemoveFuzzFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(fuzzFolder, ignored);
}

// One folder for the run, beside the system's temporary files, removed at
// its end.
const std::string& FuzzCounterPath() {
  static const std::string path = [] {
    fuzzFolder = (std::filesystem::temp_directory_path() / "vireo-fuzz-XXXXXX").string();
    if (mkdtemp(fuzzFolder.data()) == nullptr) std::abort();
    std::atexit(RemoveFuzzFolder);
    return fuzzFolder + "/serials.txt";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vireo::serials;
  const std::string& path = FuzzCounterPath();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  std::unique_ptr<SerialFile> file;
  try {
    file = SerialFile::Open(path, std::chrono::seconds(1));
  } catch (const SerialStoreError&) {
    return 0;  // refused with its reason, as it should be
  }
  try {
    const SerialHolder holder{"st", "COM1"};
    file->VoidAbandoned(holder);
    if (const std::optional<std::uint64_t> value = file->Reserve(SerialRequest{"c", 1, std::nullopt, true}, holder))
      file->Void(SerialNumber{"c", *value}, "r", true);
    SerialFile::Open(path, std::chrono::seconds(1));
  } catch (const SerialStoreError&) {
    std::abort();  // a file that read, changed, no longer reads
  }
  return 0;
}
