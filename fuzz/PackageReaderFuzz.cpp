// libFuzzer target: the firmware package reader and the checks before the
// device stage, on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Exception.h"
#include "upgrade/FirmwarePackage.h"

namespace {

class NullLog : public vireo::CommandHost {
 public:
  void AppendLog(const std::string& line) override { lines_ += line.size(); }
  std::optional<std::string> ChooseFile(const vireo::FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }

 private:
  std::size_t lines_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NullLog log;
  vireo::FirmwarePackage package;
  try {
    const vireo::RegionBuffer image(std::vector<std::uint8_t>(data, data + size));
    if (vireo::ReadFirmwarePackage(image, package, log)) vireo::CheckPackageForDevice(package, log);
  } catch (const vireo::EReadError&) {
    // A region running past the end of the file: the expected stream read error.
  }
  return 0;
}
