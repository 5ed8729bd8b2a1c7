// vireo-boot pack: makes a firmware package (.fw) from the images that the
// build produces, raw binaries or Intel HEX files.
#include <array>
#include <iostream>
#include <memory>
#include <sstream>

#include "base/Exception.h"
#include "base/FileImage.h"
#include "base/FileWrites.h"
#include "base/Format.h"
#include "cli/Subcommands.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/IntelHex.h"
#include "upgrade/PackageWriter.h"
#include "upgrade/Tcrc32unit.h"

namespace vireo::cli {

namespace {

// Filled by the command line parser and read later by Pack. The index into Inputs is also the
// index into kRegionNames, the page sizes and the regions, so their order must change together.
struct PackOptions {
  std::string Output;
  int DeviceId = 0;
  std::string PageSizes;
  std::array<std::string, 3> Inputs;  // flash, EEPROM, flash_rbf; empty: none
};

constexpr const char* kRegionNames[] = {"flash", "eeprom", "flash_rbf"};

// "128,16,256": three page sizes. A text that is not three numbers is a
// wrong command line; a size of 0 or one above what the transfer can wait
// for is a package that could not be sent.
bool ParsePageSizes(const std::string& text, std::array<std::uint32_t, 3>& sizes, std::string& why) {
  std::stringstream in(text);
  std::string item;
  std::size_t n = 0;
  while (std::getline(in, item, ',')) {
    // The test for a fourth item comes first, as storing it would write past the array. Digits
    // only keeps out signs, since stoull would turn "-1" into a huge value, and the limit of ten
    // characters keeps stoull from throwing: 4294967295 passes, and 9999999999 converts and is
    // refused by the 32-bit test below.
    if (n == 3 || item.empty() || item.size() > 10 || item.find_first_not_of("0123456789") != std::string::npos) {
      why = "--page-sizes takes three numbers, FLASH,EEPROM,RBF (such as 256,16,256), not \"" + text + "\"";
      return false;
    }
    const unsigned long long value = std::stoull(item);
    if (value > 0xFFFFFFFFull) {
      why = "--page-sizes: " + item + " does not fit in 32 bits";
      return false;
    }
    sizes[n++] = static_cast<std::uint32_t>(value);
  }
  // Catches too few items: "128,16" leaves n at 2, and an empty text leaves it at 0.
  if (n != 3) {
    why = "--page-sizes takes three numbers, FLASH,EEPROM,RBF (such as 256,16,256), not \"" + text + "\"";
    return false;
  }
  return true;
}

// Where the AVR toolchain places the EEPROM's data in its address space.
constexpr std::uint32_t kAvrEepromSection = 0x810000;

// One region's image from its file, and a line that says what it was.
std::vector<std::uint8_t> ReadRegionInput(const std::string& path, std::string& description) {
  const RegionBuffer file = LoadWholeFile(path);
  if (LooksLikeIntelHex(file.Bytes())) {
    HexImage image;
    try {
      image = ReadIntelHex(file.Bytes(), path);
    } catch (const HexGapError& e) {
      // avr-gcc links the EEPROM section (.eeprom) at 0x810000; a flash HEX
      // made without "-R .eeprom" holds both memories.
      if (e.LastBelow < kAvrEepromSection && e.FirstAbove >= kAvrEepromSection &&
          e.FirstAbove < kAvrEepromSection + 0x10000) {
        // Only for a gap that begins below 0x810000 and ends within the 64 KiB from there: data up
        // to 0x3FFF and then at 0x810000 gets this advice.
        throw Exception(std::string(e.what()) +
                        ". The data at 0x00810000 and up is an AVR EEPROM section: make the flash HEX without it "
                        "(avr-objcopy -R .eeprom) and give the EEPROM image with --eeprom");
      }
      // Any other gap, such as one from 0x3FFF to 0x820000, goes on with the reader's own message.
      throw;
    }
    // An empty image is told apart first, because its last address would come out one below its
    // lowest. Otherwise 0x200 bytes from 0x100 end at 0x2FF; the sum is made in 64 bits so that it
    // cannot wrap.
    description = image.Bytes.empty()
                      ? "Intel HEX without data"
                      : Format("Intel HEX, 0x%.8X to 0x%.8llX, %zu bytes", image.LowestAddress,
                               static_cast<unsigned long long>(image.LowestAddress) + image.Bytes.size() - 1,
                               image.Bytes.size());
    // A member of a local is not moved on return by itself; without std::move the bytes would be
    // copied.
    return std::move(image.Bytes);
  }
  description = Format("binary, %zu bytes", file.Size());
  return file.Bytes();
}

int Pack(const PackOptions& options) {
  std::array<std::uint32_t, 3> sizes{};
  std::string why;
  if (!ParsePageSizes(options.PageSizes, sizes, why)) {
    std::cerr << "vireo-boot pack: " << why << "\n";
    return kExitUsage;
  }
  // All three sizes are checked, also that of a region without an input, and before any input is
  // read. A number that parses but cannot be used gives kExitFileError, not kExitUsage.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0 || sizes[i] > kMaxPageSize) {
      std::cerr << "vireo-boot pack: the " << kRegionNames[i] << " page size "
                << (sizes[i] == 0 ? std::string("is 0")
                                  : std::to_string(sizes[i]) + " is too large (at most " + std::to_string(kMaxPageSize) + ")")
                << "; nothing was written\n";
      return kExitFileError;
    }
  }

  try {
    std::array<std::vector<std::uint8_t>, 3> regions;
    // Collected here and printed only after the package is saved, so a failed run describes
    // nothing on stdout.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (options.Inputs[i].empty()) {
        lines.push_back(std::string(kRegionNames[i]) + ": none");
        continue;
      }
      std::string description;
      regions[i] = ReadRegionInput(options.Inputs[i], description);
      lines.push_back(std::string(kRegionNames[i]) + ": " + options.Inputs[i] + ", " + description +
                      (regions[i].empty() ? " (no data: no record)" : ""));
    }
    // Worked out from the regions before the package is built, so that one too large is refused
    // without being assembled in memory.
    if (FirmwarePackageSize(regions) >= kMaxFileSize) {
      throw Exception("the package would be 2 GiB or more, more than the reader takes");
    }
    PackageHeader header;
    header.IsSet = true;
    // The cast loses nothing: the option accepts only 0 to 255.
    header.DeviceID = static_cast<std::uint8_t>(options.DeviceId);
    header.FlashPageSize = sizes[0];
    header.EepromPageSize = sizes[1];
    header.FlashRbfPageSize = sizes[2];
    const std::vector<std::uint8_t> package = BuildFirmwarePackage(header, regions);
    SaveWholeFile(options.Output, package);

    for (const std::string& line : lines) std::cout << line << "\n";
    // The last 5 bytes, the trailer's, stay out of the sum: a package of 1005 bytes is summed over
    // its first 1000. The size limit above keeps the length within 32 bits.
    const std::uint32_t crc = Crc32Update(package.data(), static_cast<std::uint32_t>(package.size() - 5), 0);
    std::cout << Format("Package %s: DeviceID %d, %zu bytes, CRC-32 %.8X.", options.Output.c_str(), options.DeviceId,
                        package.size(), crc)
              << "\n";
    return kExitOk;
  } catch (const EFolderSyncError& e) {
    // Handlers are tried in order, so this one must stay ahead of the general one: its message
    // goes out without the claim that nothing was written.
    std::cerr << "vireo-boot pack: " << e.what() << "\n";
    return kExitFileError;
  } catch (const std::exception& e) {
    std::cerr << "vireo-boot pack: " << e.what() << "; nothing was written\n";
    return kExitFileError;
  }
}

}  // namespace

void AddPackCommand(CLI::App& app, CommandAction& action) {
  // Shared because the parser fills these fields after this function has returned; the callback
  // and the action hold copies of the pointer that keep them alive.
  auto options = std::make_shared<PackOptions>();
  CLI::App* command = app.add_subcommand(
      "pack",
      "Make a firmware package (.fw) that the Upgrade command accepts: the header record, a record "
      "for each region given (its data brought up to a multiple of 8 with 0xFF) and the CRC-32 "
      "trailer. Each input is a raw binary or an Intel HEX file, recognised by its content; a HEX "
      "image begins at its lowest address and its gaps are filled with 0xFF. Exit 0 when the package "
      "was written, 2 for a wrong command line, 3 for a bad input (nothing is written then).");
  command->add_option("-o,--output", options->Output, "The package to write (.fw)")->required();
  command->add_option("--device-id", options->DeviceId, "DeviceID: the bootloader protocol version the package is made for")
      ->required()
      ->check(CLI::Range(0, 255));
  command->add_option("--page-sizes", options->PageSizes, "Page sizes of the flash, EEPROM and flash_rbf regions: FLASH,EEPROM,RBF")
      ->required();
  command->add_option("--flash", options->Inputs[0], "Flash image: binary or Intel HEX");
  command->add_option("--eeprom", options->Inputs[1], "EEPROM image: binary or Intel HEX");
  command->add_option("--rbf", options->Inputs[2], "flash_rbf image: binary or Intel HEX");
  // Parsing only stores the action, and Pack runs when the caller invokes it. `action` is held by
  // reference, so it must outlive the parsing.
  command->callback([&action, options] { action = [options] { return Pack(*options); }; });
}

}  // namespace vireo::cli
