#pragma once

// Where and how a serial number is written into a board's data:
// --serial REGION:OFFSET:SIZE:FORMAT.
//   REGION  flash, eeprom or rbf (the package's flash_rbf region)
//   OFFSET  the byte offset in that region's data
//   SIZE    1 to 8 bytes (le, be, bcd); 1 to 20 characters (ascii)
//   FORMAT  le, be     unsigned binary, least or most significant byte first
//           bcd        packed BCD, two digits a byte, most significant first
//           ascii      decimal digits, zero-padded to SIZE

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upgrade/FirmwarePackage.h"
#include "upgrade/RegionKind.h"

namespace vireo::serials {

enum class SerialEncoding { LittleEndian, BigEndian, Bcd, Ascii };

struct SerialFormat {
  RegionKind Region = RegionKind::Flash;
  std::uint32_t Offset = 0;
  std::uint32_t Size = 0;
  SerialEncoding Encoding = SerialEncoding::LittleEndian;

  // The largest number SIZE holds in this format.
  std::uint64_t Largest() const;
};

// Reads REGION:OFFSET:SIZE:FORMAT. None, with `error` set to why, when it is
// not one.
std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& error);

// Why `format` cannot be written into `package` (the offset and size run
// past the region's data, or the region has none), or why the numbers from
// `first` to `last` (none: from `first` on) cannot be written in it; empty
// when they can.
std::string SerialFormatProblem(const SerialFormat& format, const FirmwarePackage& package, std::uint64_t first,
                                std::optional<std::uint64_t> last);

// The bytes of `value` in `format` (Size of them). Throws std::range_error
// when it does not fit.
std::vector<std::uint8_t> EncodeSerial(const SerialFormat& format, std::uint64_t value);

// `value` as the record shows it: the decimal digits, zero-padded to SIZE for
// ascii and to 2 x SIZE for bcd; plain decimal for le and be.
std::string SerialText(const SerialFormat& format, std::uint64_t value);

// Writes `value` into the region's data of `package` (the copy a board is
// sent). Throws std::range_error when it does not fit.
void WriteSerial(const SerialFormat& format, std::uint64_t value, FirmwarePackage& package);

}  // namespace vireo::serials
