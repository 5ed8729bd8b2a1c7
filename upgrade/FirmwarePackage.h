#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/CommandHost.h"
#include "base/RegionBuffer.h"
#include "upgrade/RegionKind.h"

namespace vireo {

// The values of a package's header record.
struct PackageHeader {
  bool IsSet = false;  // false until a whole header record has been read
  std::uint8_t DeviceID = 0;  // must equal the bootloader's protocol version
  std::uint32_t FlashPageSize = 0;
  std::uint32_t EepromPageSize = 0;
  std::uint32_t FlashRbfPageSize = 0;

  std::uint32_t PageSize(RegionKind kind) const;
};

// What the package stage leaves for the device stage.
struct FirmwarePackage {
  RegionBuffer Image;  // the whole package file, held for the length of the command
  PackageHeader Header;
  std::array<RegionBuffer, 3> Regions;  // indexed by RegionKind
  // The CRC-32 of the last trailer that matched; none while no trailer has.
  std::optional<std::uint32_t> TrailerCrc32;

  RegionBuffer& Region(RegionKind kind) { return Regions[static_cast<std::size_t>(kind)]; }
  const RegionBuffer& Region(RegionKind kind) const { return Regions[static_cast<std::size_t>(kind)]; }
};

// Record types of a .fw file. The file is a plain sequence of records, each a
// type byte and a little-endian body:
//   0x00 header   DeviceID (1), FlashPageSize (4), EepromPageSize (4), FlashRbfPageSize (4)
//   0x01..0x03    region data: length L (4), then L rounded up to a multiple of 8 bytes
//   0xFF trailer  CRC-32 (4) of the first (file size - 5) bytes
enum : std::uint8_t {
  kRecordHeader = 0x00,
  kRecordFlash = 0x01,
  kRecordEeprom = 0x02,
  kRecordFlashRbf = 0x03,
  kRecordTrailer = 0xFF,
};

// Bytes of a header record after its type byte.
constexpr std::uint32_t kHeaderBodySize = 13;

// Reads the file image record by record into `package` (empty regions),
// logging the header values and the first package error. True when reading
// reached the end of the image; false when it stopped at a package error.
// Throws EReadError when a region record runs past the end of the image.
bool ReadFirmwarePackage(const RegionBuffer& image, FirmwarePackage& package, CommandHost& log);

// The largest page size whose line-time wait still fits the 32-bit arithmetic
// of the page transfer ((page size + 14) * 10000 ms).
constexpr std::uint32_t kMaxPageSize = 429482;

// Refuses, with one "Firmware error: ..." line, a package that read without
// error but cannot be sent: no header record, a page size of 0 (any region),
// or a page size too large for the transfer's waits in a region that has data
// to send. True when the package may go to the device.
bool CheckPackageForDevice(const FirmwarePackage& package, CommandHost& log);

}  // namespace vireo
