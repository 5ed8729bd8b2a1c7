#include "upgrade/IntelHex.h"

#include <algorithm>
#include <map>

#include "base/Exception.h"
#include "base/Format.h"

namespace vireo {

namespace {

bool IsHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

enum : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kStartSegment = 0x03,
  kExtendedLinear = 0x04,
  kStartLinear = 0x05,
};

}  // namespace

bool LooksLikeIntelHex(std::span<const std::uint8_t> file) {
  if (file.empty() || file[0] != ':') return false;
  return std::all_of(file.begin(), file.end(), [](std::uint8_t c) {
    return IsHexDigit(c) || c == ':' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
  });
}

HexImage ReadIntelHex(std::span<const std::uint8_t> file, const std::string& name) {
  // Data records by absolute address; each one's bytes, kept whole to find overlaps.
  std::map<std::uint64_t, std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;
  std::size_t lineNumber = 0;
  std::size_t at = 0;
  bool ended = false;
  const auto fail = [&](const std::string& what) {
    throw Exception(name + " line " + std::to_string(lineNumber) + ": " + what);
  };

  while (at < file.size() && !ended) {
    std::size_t end = at;
    while (end < file.size() && file[end] != '\n') ++end;
    ++lineNumber;
    std::size_t last = end;
    while (last > at && (file[last - 1] == '\r' || file[last - 1] == ' ' || file[last - 1] == '\t')) --last;
    const std::span<const std::uint8_t> line = file.subspan(at, last - at);
    at = end + 1;
    if (line.empty()) continue;

    if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0 ||
        !std::all_of(line.begin() + 1, line.end(), IsHexDigit)) {
      fail("not an Intel HEX record");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
    }
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5) {
      fail(Format("the record says %u data bytes but holds %u", static_cast<unsigned>(count),
                  static_cast<unsigned>(bytes.size() >= 5 ? bytes.size() - 5 : 0)));
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    const auto expected = static_cast<std::uint8_t>(0x100 - sum);
    if (bytes.back() != expected) {
      fail(Format("checksum error (the record says %.2X, its bytes give %.2X)", bytes.back(), expected));
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
    const std::uint8_t type = bytes[3];
    const std::span<const std::uint8_t> data(bytes.data() + 4, count);

    switch (type) {
      case kData: {
        if (count == 0) break;
        const std::uint64_t address = base + offset;
        if (address + count > 0x100000000ull) fail("data past the 4 GiB address space");
        // Against the record that starts at or before it, and the one after it.
        auto next = chunks.lower_bound(address);
        const bool overlapsNext = next != chunks.end() && next->first < address + count;
        const bool overlapsPrevious =
            next != chunks.begin() && std::prev(next)->first + std::prev(next)->second.size() > address;
        if (overlapsNext || overlapsPrevious) {
          fail(Format("the data at 0x%.8llX (%u bytes) overlaps data of an earlier record",
                      static_cast<unsigned long long>(address), static_cast<unsigned>(count)));
        }
        chunks.emplace(address, std::vector<std::uint8_t>(data.begin(), data.end()));
        break;
      }
      case kEndOfFile:
        ended = true;
        break;
      case kExtendedSegment:
        if (count != 2) fail("an extended segment address record holds 2 data bytes");
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 4;
        break;
      case kExtendedLinear:
        if (count != 2) fail("an extended linear address record holds 2 data bytes");
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 16;
        break;
      case kStartSegment:
      case kStartLinear:
        break;
      default:
        fail(Format("unknown record type %.2X", type));
    }
  }

  HexImage image;
  if (chunks.empty()) return image;
  const std::uint64_t lowest = chunks.begin()->first;
  const std::uint64_t highest = chunks.rbegin()->first + chunks.rbegin()->second.size();
  if (highest - lowest >= kMaxHexImageSize) {
    throw Exception(name + ": the data from 0x" + Format("%.8llX", static_cast<unsigned long long>(lowest)) +
                    " to 0x" + Format("%.8llX", static_cast<unsigned long long>(highest)) + " makes an image of 2 GiB or more");
  }
  image.LowestAddress = static_cast<std::uint32_t>(lowest);
  image.Bytes.assign(static_cast<std::size_t>(highest - lowest), 0xFF);
  for (const auto& [address, bytes] : chunks) {
    std::copy(bytes.begin(), bytes.end(), image.Bytes.begin() + static_cast<std::ptrdiff_t>(address - lowest));
  }
  return image;
}

}  // namespace vireo
