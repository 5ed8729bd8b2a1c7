/*
 * Turns Intel HEX text into one contiguous image. The first pass walks the lines, checks each
 * record and files its data in a map sorted by absolute address, while address records move the
 * base that later data records are added to. The second pass runs over the sorted map: it refuses
 * gaps that are too wide and a span that is too large, and only then allocates the image and
 * copies the pieces in. Errors leave as exceptions, so a caller never gets a partly filled image.
 */
#include "upgrade/IntelHex.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "base/Format.h"

namespace vireo {

namespace {

bool IsHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Only for characters that IsHexDigit accepts: whatever is no decimal digit or capital is taken
// for a small letter.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// MS-DOS tools end a text file with Ctrl-Z.
constexpr std::uint8_t kDosEndOfFile = 0x1A;

constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

// The file without a UTF-8 byte-order mark in front.
std::span<const std::uint8_t> WithoutByteOrderMark(std::span<const std::uint8_t> file) {
  if (file.size() >= 3 && std::equal(std::begin(kByteOrderMark), std::end(kByteOrderMark), file.begin())) {
    return file.subspan(3);
  }
  return file;
}

enum : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kStartSegment = 0x03,
  kExtendedLinear = 0x04,
  kStartLinear = 0x05,
};

std::string Hex32(std::uint64_t value) { return Format("0x%.8llX", static_cast<unsigned long long>(value)); }

// One data record's bytes (or the part of them on one side of a segment's
// wrap) and the line that gave them.
struct Chunk {
  std::vector<std::uint8_t> Bytes;
  std::size_t Line = 0;
};

}  // namespace

bool LooksLikeIntelHex(std::span<const std::uint8_t> file) {
  file = WithoutByteOrderMark(file);
  const auto mark = std::find_if_not(file.begin(), file.end(), IsBlank);
  // The length test comes first, as it keeps the three reads after it inside the file; a file of
  // blanks alone gives a distance of 0.
  return file.end() - mark >= 3 && mark[0] == ':' && IsHexDigit(mark[1]) && IsHexDigit(mark[2]);
}

HexImage ReadIntelHex(std::span<const std::uint8_t> file, const std::string& name) {
  file = WithoutByteOrderMark(file);
  // Trailing blanks and MS-DOS end-of-file marks are no records.
  while (!file.empty() && (IsBlank(file.back()) || file.back() == kDosEndOfFile)) file = file.first(file.size() - 1);

  // Data records by absolute address, each kept whole to find overlaps.
  std::map<std::uint64_t, Chunk> chunks;
  // Added to the 16-bit offset of each data record until the next address record replaces it. It
  // stays 0 in a file without address records.
  std::uint64_t base = 0;
  bool segmented = false;  // the base came from an extended segment address record
  std::size_t lineNumber = 0;
  std::size_t at = 0;
  bool ended = false;
  // Always throws, so the code after a failed test can rely on that test having passed. lineNumber
  // is captured by reference and names the line being read.
  const auto fail = [&](const std::string& what) {
    throw Exception(name + " line " + std::to_string(lineNumber) + ": " + what);
  };
  const auto addData = [&](std::uint64_t address, std::span<const std::uint8_t> data) {
    // The sum is formed in 64 bits and so cannot wrap. Data that ends exactly at the 4 GiB mark is
    // accepted.
    if (address + data.size() > 0x100000000ull) fail("data past the 4 GiB address space");
    // Against the record that starts at or before it, and the one after it.
    auto next = chunks.lower_bound(address);
    const bool overlapsNext = next != chunks.end() && next->first < address + data.size();
    // Looking at the two neighbours is enough, because the stored chunks never overlap each other.
    // With a chunk of 16 bytes at 0x100, new data at 0x110 is accepted (0x110 > 0x110 is false)
    // and at 0x10F refused.
    const bool overlapsPrevious =
        next != chunks.begin() && std::prev(next)->first + std::prev(next)->second.Bytes.size() > address;
    if (overlapsNext || overlapsPrevious) {
      fail(Format("the data at 0x%.8llX (%u bytes) overlaps data of an earlier record",
                  static_cast<unsigned long long>(address), static_cast<unsigned>(data.size())));
    }
    chunks.emplace(address, Chunk{std::vector<std::uint8_t>(data.begin(), data.end()), lineNumber});
  };

  while (at < file.size() && !ended) {
    std::size_t end = at;
    while (end < file.size() && file[end] != '\n') ++end;
    // Counted before blank lines are skipped, so that the number in a message matches the line in
    // a text editor.
    ++lineNumber;
    std::size_t first = at;
    std::size_t last = end;
    while (first < last && IsBlank(file[first])) ++first;
    while (last > first && IsBlank(file[last - 1])) --last;
    const std::span<const std::uint8_t> line = file.subspan(first, last - first);
    at = end + 1;
    if (line.empty()) continue;

    // The shortest record is ':' and five bytes, 11 characters. Whole digit pairs after the colon
    // make every valid length odd, so the pair loop below never reads past the end.
    if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0 ||
        !std::all_of(line.begin() + 1, line.end(), IsHexDigit)) {
      fail("not an Intel HEX record");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
    }
    const std::size_t count = bytes[0];
    // The five bytes beside the data are the count, two of address, the type and the checksum.
    if (bytes.size() != count + 5) {
      fail(Format("the record says %u data bytes but holds %u", static_cast<unsigned>(count),
                  static_cast<unsigned>(bytes.size() >= 5 ? bytes.size() - 5 : 0)));
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    // For :00000001FF the sum is 0x01 and 0x100 - 0x01 gives 0xFF. A sum of 0 gives 0x100, which
    // the cast brings to 0x00.
    const auto expected = static_cast<std::uint8_t>(0x100 - sum);
    if (bytes.back() != expected) {
      fail(Format("checksum error (the record says %.2X, its bytes give %.2X)", bytes.back(), expected));
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
    const std::uint8_t type = bytes[3];
    const std::span<const std::uint8_t> data(bytes.data() + 4, count);

    switch (type) {
      case kData: {
        // An empty chunk must not enter the map: it would stretch the image to its address and
        // could make a later record that spans that address look like an overlap.
        if (count == 0) break;
        // A record holds at most 255 bytes, so it wraps at most once. One that ends exactly at
        // 0x10000 is not split, which keeps the tail from being empty.
        if (segmented && offset + count > 0x10000) {
          // The offset wraps inside the segment: the tail goes to its start.
          const std::size_t head = 0x10000 - offset;
          addData(base + offset, data.first(head));
          addData(base, data.subspan(head));
        } else {
          addData(base + offset, data);
        }
        break;
      }
      case kEndOfFile:
        ended = true;
        break;
      case kExtendedSegment:
        if (count != 2) fail("an extended segment address record holds 2 data bytes");
        // Value 0x1234 gives base 0x12340.
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 4;
        segmented = true;
        break;
      case kExtendedLinear:
        if (count != 2) fail("an extended linear address record holds 2 data bytes");
        // Value 0x0800 gives base 0x08000000. Clearing the flag lets a record run on past a 64 KiB
        // boundary.
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 16;
        segmented = false;
        break;
      case kStartSegment:
        if (count != 4) fail("a start segment address record holds 4 data bytes");
        break;
      case kStartLinear:
        if (count != 4) fail("a start linear address record holds 4 data bytes");
        break;
      default:
        fail(Format("unknown record type %.2X", type));
    }
  }
  if (!ended) {
    throw Exception(name + ": no end-of-file record (:00000001FF) after line " + std::to_string(lineNumber) +
                    ": the file is cut short, or still being written");
  }

  HexImage image;
  // Without data there is no first chunk to step on from; the result has address 0 and no bytes.
  if (chunks.empty()) return image;
  // Pieces of data far apart are two memories in one file, not one image.
  for (auto above = std::next(chunks.begin()); above != chunks.end(); ++above) {
    const auto below = std::prev(above);
    const std::uint64_t belowEnd = below->first + below->second.Bytes.size();
    // Chunks are sorted and do not overlap, so the difference cannot go below zero; adjoining
    // chunks give 0.
    if (above->first - belowEnd > kMaxHexGap) {
      throw HexGapError(name + ": the data that ends at " + Hex32(belowEnd - 1) + " (line " +
                            std::to_string(below->second.Line) + ") and the data at " + Hex32(above->first) + " (line " +
                            std::to_string(above->second.Line) + ") are more than 1 MiB apart; an image does not " +
                            "fill so wide a gap",
                        static_cast<std::uint32_t>(belowEnd - 1), static_cast<std::uint32_t>(above->first));
    }
  }
  const std::uint64_t lowest = chunks.begin()->first;
  // One past the last byte. The chunk that starts last also ends last, as none overlap.
  const std::uint64_t highest = chunks.rbegin()->first + chunks.rbegin()->second.Bytes.size();
  // Tested before the allocation below, which takes the whole span including its gaps.
  if (highest - lowest >= kMaxHexImageSize) {
    throw Exception(name + ": the data from " + Hex32(lowest) + " to " + Hex32(highest) +
                    " makes an image of 2 GiB or more");
  }
  image.LowestAddress = static_cast<std::uint32_t>(lowest);
  image.Bytes.assign(static_cast<std::size_t>(highest - lowest), 0xFF);
  for (const auto& [address, chunk] : chunks) {
    std::copy(chunk.Bytes.begin(), chunk.Bytes.end(),
              image.Bytes.begin() + static_cast<std::ptrdiff_t>(address - lowest));
  }
  return image;
}

}  // namespace vireo
