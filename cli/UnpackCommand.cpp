// vireo-boot unpack: writes a package's regions and header to files.
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "base/CommandScope.h"
#include "base/FileImage.h"
#include "base/FileNames.h"
#include "base/FileWrites.h"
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

// The files that unpack writes; a folder that holds nothing else is an
// earlier unpack's, which a new one may replace.
constexpr const char* kFlashFile = "flash.bin";
constexpr const char* kEepromFile = "eeprom.bin";
constexpr const char* kFlashRbfFile = "flash_rbf.bin";
constexpr const char* kHeaderFile = "header.txt";

bool IsUnpackFile(const std::filesystem::path& name) {
  for (const char* own : {kFlashFile, kEepromFile, kFlashRbfFile, kHeaderFile}) {
    if (name == std::filesystem::path(own)) return true;
  }
  return false;
}

// Why `target` may not be replaced by an unpack, or empty when it may: it is
// missing, an empty folder, or a folder of plain files of an earlier unpack.
std::string WhyNotReplaceable(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return "cannot be read (" + ec.message() + ")";
  if (status.type() != fs::file_type::directory) return "exists and is not a folder";
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsUnpackFile(it->path().filename()) || !it->is_regular_file(ec) || it->is_symlink(ec)) {
      return "holds " + Utf8Name(it->path().filename()) +
             ", which unpack does not write (it replaces only a folder of its own)";
    }
  }
  if (ec) return "cannot be read (" + ec.message() + ")";
  return {};
}

// Writes the regions and the header into a new folder beside the target and
// puts it in the target's place in one step, so that the folder holds either
// the earlier unpack's files or this one's, never a mix, and a failure leaves
// it as it was.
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

  namespace fs = std::filesystem;
  std::string fresh;
  try {
    // The folder by a name that has a last part ("out/", "." and ".." have none).
    fs::path target = fs::absolute(SystemPath(folder)).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    if (target == target.root_path()) throw Exception("cannot unpack into " + folder + ", the root of a file system");
    if (const std::string why = WhyNotReplaceable(target); !why.empty()) {
      std::cerr << "vireo-boot unpack: " << folder << " " << why << "; nothing was written\n";
      return kExitFileError;
    }
    fs::create_directories(target.parent_path());
    const std::string targetName = Utf8Name(target);
    fresh = MakeFolderBeside(targetName);

    const fs::path shown(folder);
    std::vector<std::string> lines;
    struct Out {
      const char* Name;
      RegionKind Kind;
    };
    for (const Out& out : {Out{kFlashFile, RegionKind::Flash}, Out{kEepromFile, RegionKind::Eeprom},
                           Out{kFlashRbfFile, RegionKind::FlashRbf}}) {
      const RegionBuffer& region = package.Region(out.Kind);
      WriteNewFile(fresh + "/" + out.Name, region.Bytes());
      lines.push_back(Format("Wrote %s: %zu bytes.", (shown / out.Name).string().c_str(), region.Size()));
    }
    const std::string header = HeaderText(package);
    WriteNewFile(fresh + "/" + kHeaderFile,
                 std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    lines.push_back(Format("Wrote %s.", (shown / kHeaderFile).string().c_str()));

    const std::string old = PutFolderInPlace(fresh, targetName);
    fresh.clear();
    if (!old.empty()) RemoveFolderTree(old);
    for (const std::string& line : lines) std::cout << line << "\n";
    return kExitOk;
  } catch (const EFolderSyncError& e) {
    std::cerr << "vireo-boot unpack: " << e.what() << "\n";
    return kExitFileError;
  } catch (const std::exception& e) {
    if (!fresh.empty()) RemoveFolderTree(fresh);
    std::cerr << "vireo-boot unpack: " << e.what() << "; nothing was written\n";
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
      "with its fill up to a multiple of 8) and its header to header.txt in a folder. The folder "
      "is written whole or not at all: an earlier unpack's folder is replaced in one step, a folder "
      "holding other files is refused. Exit 0 when written, 3 for a file or package error.");
  command->add_option("PACKAGE", *file, "Firmware package file (.fw)")->required();
  command->add_option("-o,--output", *folder, "The folder to write (made, or an earlier unpack's replaced)")->required();
  command->callback([&action, file, folder] { action = [file, folder] { return Unpack(*file, *folder); }; });
}

}  // namespace vireo::cli
