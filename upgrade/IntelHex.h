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

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vireo {

// Whether a file is Intel HEX rather than a raw binary: its first byte is
// the record mark ':' and it holds only record text (hex digits, ':', line
// ends, trailing blanks). A binary image that happens to begin with 0x3A has
// other bytes too.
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

// Reads an Intel HEX file into one image. Throws Exception with the file's
// name, the line and what is wrong: a line that is not a record, a checksum
// error, a record type it does not know, a data record that overlaps one
// before it, data past the 4 GiB address space or an image of kMaxHexImageSize
// or more. Records after the end-of-file record are not read.
HexImage ReadIntelHex(std::span<const std::uint8_t> file, const std::string& name);

}  // namespace vireo
