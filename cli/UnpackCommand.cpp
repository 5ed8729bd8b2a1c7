// vireo-boot unpack: writes a package's regions and header to files.
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/CommandScope.h"
#include "base/FileImage.h"
#include "base/Format.h"
#include "cli/CliHost.h"
#include "cli/Subcommands.h"
#include "upgrade/PackageStage.h"

namespace vireo::cli {

namespace {

std::string HeaderText(const FirmwarePackage& package) {
  const PackageHeader& h = package.Header;
  return Format("DeviceID: %d\nFlashPageSize: %u\nEepromPageSize: %u\nFlashRbfPageSize: %u\nCRC32: %s\n",
                static_cast<int>(h.DeviceID), h.FlashPageSize, h.EepromPageSize, h.FlashRbfPageSize,
                package.TrailerCrc32 ? Format("%.8X", *package.TrailerCrc32).c_str() : "none");
}

int Unpack(const std::string& file, const std::string& folder) {
  DeviceOptions quiet;
  quiet.Quiet = true;
  CliHost host(quiet);
  FirmwarePackage package;
  // The package's lines, as inspect prints them; a package that inspect
  // refuses is not unpacked.
  const CommandResult read = RunInExceptionScope(host, [&] {
    return LoadFirmwarePackage(host, file, package) ? CommandResult::Succeeded : CommandResult::FileError;
  });
  if (read != CommandResult::Succeeded) return kExitFileError;

  try {
    std::filesystem::create_directories(folder);
    const std::filesystem::path dir(folder);
    struct Out {
      const char* Name;
      RegionKind Kind;
    };
    for (const Out& out : {Out{"flash.bin", RegionKind::Flash}, Out{"eeprom.bin", RegionKind::Eeprom},
                           Out{"flash_rbf.bin", RegionKind::FlashRbf}}) {
      const RegionBuffer& region = package.Region(out.Kind);
      const std::string path = (dir / out.Name).string();
      SaveWholeFile(path, region.Bytes());
      std::cout << Format("Wrote %s: %zu bytes.", path.c_str(), region.Size()) << "\n";
    }
    const std::string header = HeaderText(package);
    const std::string path = (dir / "header.txt").string();
    SaveWholeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    std::cout << Format("Wrote %s.", path.c_str()) << "\n";
    return kExitOk;
  } catch (const std::exception& e) {
    std::cerr << "vireo-boot unpack: " << e.what() << "\n";
    return kExitFileError;
  }
}

}  // namespace

void AddUnpackCommand(CLI::App& app, CommandAction& action) {
  auto file = std::make_shared<std::string>();
  auto folder = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "unpack",
      "Read a firmware package (.fw) as the Upgrade command does and write its regions to "
      "flash.bin, eeprom.bin and flash_rbf.bin (the bytes the device receives: each record's data "
      "with its fill up to a multiple of 8) and its header to header.txt in a folder. Exit 0 when "
      "written, 3 for a file or package error.");
  command->add_option("PACKAGE", *file, "Firmware package file (.fw)")->required();
  command->add_option("-o,--output", *folder, "The folder to write to (made if missing)")->required();
  command->callback([&action, file, folder] { action = [file, folder] { return Unpack(*file, *folder); }; });
}

}  // namespace vireo::cli
