#pragma once

// Intel HEX, the text form in which compilers and linkers give a firmware
// image: one record a line,
//
//   :LLAAAATTDD..CC
//
// LL the count of data bytes, AAAA the 16-bit address, TT the type, DD the
// data, CC the checksum (the two's complement of the sum of all the other
// bytes of the record). Types: 00 data, 01 end of file, 02 extended segment
// address (base = value * 16), 03 start segment address, 04 extended linear
// address (base = value << 16), 05 start linear address. The start addresses
// say where the processor starts; a region image has no use for them.
//
// Under an extended segment address the 16-bit offset of a data byte wraps
// at 64 KiB inside its segment: a record at offset FFFE with 4 bytes fills
// base+FFFE, base+FFFF, base+0000 and base+0001. Under an extended linear
// address (and before any address record) addresses simply go on.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace vireo {

// Whether a file is Intel HEX rather than a raw binary: after at most a
// UTF-8 byte-order mark and blanks (spaces, tabs, line ends) comes a record
// mark ':' with the two hex digits of a byte count. Such a file is read as
// HEX and its errors are reported; it is never taken for a binary. A raw
// image that happens to begin with 0x3A (an AVR rjmp, say) is followed by
// other bytes than two hex digits.
bool LooksLikeIntelHex(std::span<const std::uint8_t> file);

// A HEX file's data as one image: it begins at the lowest address that a
// data record fills and ends after the highest; the bytes that no record
// fills (gaps) are 0xFF, as in erased flash.
struct HexImage {
  std::uint32_t LowestAddress = 0;
  std::vector<std::uint8_t> Bytes;
};

// The largest image that a HEX file may make: the package's region records
// hold 32-bit lengths, and a package must stay below 2 GiB.
constexpr std::uint64_t kMaxHexImageSize = 0x7FFFFF00ull;

// The largest gap between two pieces of data that an image fills with 0xFF.
// A wider one is no firmware layout but two memories in one file (an AVR
// flash HEX that still holds its EEPROM section at 0x810000).
constexpr std::uint64_t kMaxHexGap = 1024 * 1024;

// A gap wider than kMaxHexGap: the data below it ends at LastBelow (its last
// byte), the data above it begins at FirstAbove.
class HexGapError : public Exception {
 public:
  HexGapError(const std::string& message, std::uint32_t lastBelow, std::uint32_t firstAbove)
      : Exception(message), LastBelow(lastBelow), FirstAbove(firstAbove) {}
  std::uint32_t LastBelow;
  std::uint32_t FirstAbove;
};

// Reads an Intel HEX file into one image. A UTF-8 byte-order mark before the
// first record, blanks around a record, blank lines and, at the end of the
// file, MS-DOS end-of-file marks (0x1A) are allowed. Throws Exception with
// the file's name, the line and what is wrong: a line that is not a record, a
// checksum error, a record type it does not know, an address record or a
// start-address record of the wrong length, a data record that overlaps one
// before it, data past the 4 GiB address space, an image of kMaxHexImageSize
// or more, or no end-of-file record (a file cut short, or one a build is
// still writing). Throws HexGapError for a gap wider than kMaxHexGap.
// Records after the end-of-file record are not read.
HexImage ReadIntelHex(std::span<const std::uint8_t> file, const std::string& name);

}  // namespace vireo
