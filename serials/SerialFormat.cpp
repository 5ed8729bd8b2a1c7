/*
 * Turns the text of a --serial option into a SerialFormat, works out which numbers that format can
 * hold, and encodes a number into bytes placed in a region of a firmware package.
 * ParseSerialFormat checks the four fields by themselves, without a package; SerialFormatProblem
 * then holds the result against the package's data and a span of numbers, and answers in text.
 * WriteSerial repeats the position check and leaves the range check to EncodeSerial, so either
 * mismatch throws std::range_error before a byte is written. Largest is the one source of the
 * range limit, and the two word tables serve parsing and messages alike.
 */
#include "serials/SerialFormat.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vireo::serials {

namespace {

// The largest SIZE of each format: eight bytes hold any 64-bit number in
// binary; twenty characters hold any of them in decimal.
constexpr std::uint32_t kMaxBinarySize = 8;
constexpr std::uint32_t kMaxAsciiSize = 20;

struct SerialRegionWord {
  std::string_view Word;
  RegionKind Kind;
};
// Read both ways: ParseSerialFormat looks up the word, the messages look up the kind. The parser's
// error text spells the words out again, so a word added here must be added there too.
constexpr SerialRegionWord kSerialRegionWords[] = {
    {"flash", RegionKind::Flash}, {"eeprom", RegionKind::Eeprom}, {"rbf", RegionKind::FlashRbf}};

struct SerialEncodingWord {
  std::string_view Word;
  SerialEncoding Encoding;
};
// A new encoding needs a row here and its own case in Largest, EncodeSerial and
// SerialCapacityWords, and in SerialText when its digits are padded.
constexpr SerialEncodingWord kSerialEncodingWords[] = {{"le", SerialEncoding::LittleEndian},
                                                       {"be", SerialEncoding::BigEndian},
                                                       {"bcd", SerialEncoding::Bcd},
                                                       {"ascii", SerialEncoding::Ascii}};

std::string_view SerialRegionWordOf(RegionKind kind) {
  for (const SerialRegionWord& w : kSerialRegionWords)
    if (w.Kind == kind) return w.Word;
  return "?";
}

std::string_view SerialEncodingWordOf(SerialEncoding encoding) {
  for (const SerialEncodingWord& w : kSerialEncodingWords)
    if (w.Encoding == encoding) return w.Word;
  return "?";
}

// How the largest number of `format` is described: "2 bytes, little-endian".
std::string SerialCapacityWords(const SerialFormat& format) {
  const std::string n = std::to_string(format.Size);
  switch (format.Encoding) {
    case SerialEncoding::LittleEndian: return n + (format.Size == 1 ? " byte" : " bytes") + ", little-endian";
    case SerialEncoding::BigEndian: return n + (format.Size == 1 ? " byte" : " bytes") + ", big-endian";
    case SerialEncoding::Bcd: return n + (format.Size == 1 ? " byte" : " bytes") + " of BCD";
    case SerialEncoding::Ascii: return n + (format.Size == 1 ? " ASCII digit" : " ASCII digits");
  }
  return n;
}

// "--serial flash:4096:4:le", as the format reads back.
std::string SerialOptionText(const SerialFormat& format) {
  // The offset comes back in decimal however it was typed: 0x1000 shows as 4096.
  return "--serial " + std::string(SerialRegionWordOf(format.Region)) + ":" + std::to_string(format.Offset) + ":" +
         std::to_string(format.Size) + ":" + std::string(SerialEncodingWordOf(format.Encoding));
}

// A whole text of decimal digits, or of hexadecimal digits after 0x; no sign,
// no blanks. Digits beyond 64 bits give the largest number.
std::optional<std::uint64_t> SerialNumberField(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short for this test, so it is read as decimal and refused below at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Tested after the prefix is gone, so that 0x-5 is refused as well as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that is no digit of the base, and on overflow still
  // runs to the end of the digits. The end is therefore compared first: 12z is refused, and so is
  // an overlong number with other text behind it, before overflow may count as the largest number.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The largest number of `digits` decimal digits: 4 gives 9999. `digits` must be at most 19, since
// 10^20 wraps around in 64 bits; Largest answers longer sizes itself.
std::uint64_t PowerOfTenLess1(std::uint32_t digits) {
  std::uint64_t value = 1;
  for (std::uint32_t i = 0; i < digits; ++i) value *= 10;
  return value - 1;
}

// `value` in decimal with at least `width` digits.
std::string ZeroPadded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  // Pads but never cuts: 42 at width 5 gives 00042, while 123456 at width 5 stays whole.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string DoesNotFit(const SerialFormat& format, std::uint64_t value) {
  return SerialOptionText(format) + ": " + std::to_string(value) + " does not fit in " + SerialCapacityWords(format) +
         " (at most " + std::to_string(format.Largest()) + ")";
}

// Why the number's bytes do not lie in the region's data; empty when they do.
std::string OutsideTheData(const SerialFormat& format, const RegionBuffer& data) {
  const std::string region(SerialRegionWordOf(format.Region));
  const std::size_t held = data.Size();
  if (held == 0) return SerialOptionText(format) + ": the package has no " + region + " data";
  // Both ends are 64 bits wide: in 32 bits an offset near 2^32 plus the size would wrap around and
  // pass as a small end.
  const std::uint64_t start = format.Offset;
  const std::uint64_t end = start + format.Size;  // one past the last byte
  if (end <= held) return {};
  // With 4096 bytes held and size 4, offset 4094 gives "bytes 4094 to 4097 run past its end" and
  // offset 4096 gives "lie outside it". A single byte cannot be partly inside, so it needs no
  // "run".
  const std::string bytes = format.Size == 1 ? "byte " + std::to_string(start) + " lies"
                                             : "bytes " + std::to_string(start) + " to " + std::to_string(end - 1) +
                                                   (start >= held ? " lie" : " run");
  return SerialOptionText(format) + ": the " + region + " region's data is " + std::to_string(held) + " bytes; " +
         bytes + (start >= held ? " outside it" : " past its end");
}

}  // namespace

std::uint64_t SerialFormat::Largest() const {
  if (Size == 0) return 0;
  switch (Encoding) {
    case SerialEncoding::LittleEndian:
    case SerialEncoding::BigEndian:
      // Size 2 gives 2^16 - 1 = 65535. Eight bytes are answered apart because shifting a 64-bit
      // number by 64 is undefined.
      return Size >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * Size)) - 1;
    case SerialEncoding::Bcd:
      // 10^20 - 1 is past 2^64 - 1: from ten bytes on every number fits.
      return 2 * Size >= 20 ? UINT64_MAX : PowerOfTenLess1(2 * Size);
    case SerialEncoding::Ascii:
      // The same bound as for BCD, with one digit a byte instead of two: size 6 gives 999999.
      return Size >= 20 ? UINT64_MAX : PowerOfTenLess1(Size);
  }
  return 0;
}

// The first field that fails ends the parse with its own text in `error`; on success `error` is
// left as it was.
std::optional<SerialFormat> ParseSerialFormat(const std::string& text, std::string& error) {
  const std::string shown = "--serial " + text + ": ";
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  // Each round cuts off the text before a colon; what follows the last colon is added after the
  // loop, even when empty. So "flash:0:4:" has four fields and fails later on its format, and an
  // empty text has one.
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
    fields.push_back(rest.substr(0, colon));
  fields.push_back(rest);
  if (fields.size() != 4) {
    error = shown + "expected REGION:OFFSET:SIZE:FORMAT, four fields (for example flash:0x1000:4:le); found " +
            std::to_string(fields.size());
    return std::nullopt;
  }

  SerialFormat format;
  bool found = false;
  for (const SerialRegionWord& w : kSerialRegionWords) {
    if (fields[0] == w.Word) {
      format.Region = w.Kind;
      found = true;
    }
  }
  if (!found) {
    error = shown + "the region \"" + std::string(fields[0]) + "\" is none of flash, eeprom, rbf";
    return std::nullopt;
  }

  const std::optional<std::uint64_t> offset = SerialNumberField(fields[1]);
  if (!offset) {
    error = shown + "the offset \"" + std::string(fields[1]) + "\" is not a number (decimal, or hexadecimal after 0x)";
    return std::nullopt;
  }
  // Offset has 32 bits, so a larger number must stop here before the cast cuts it. A number too
  // long for 64 bits arrives as UINT64_MAX and gets this message too, not the one for text that is
  // no number.
  if (*offset > UINT32_MAX) {
    error = shown + "the offset " + std::string(fields[1]) + " is beyond any region (at most " +
            std::to_string(UINT32_MAX) + ")";
    return std::nullopt;
  }
  format.Offset = static_cast<std::uint32_t>(*offset);

  // The last field is read before the size, because the limit on the size depends on it.
  found = false;
  for (const SerialEncodingWord& w : kSerialEncodingWords) {
    if (fields[3] == w.Word) {
      format.Encoding = w.Encoding;
      found = true;
    }
  }
  if (!found) {
    error = shown + "the format \"" + std::string(fields[3]) + "\" is none of le, be, bcd, ascii";
    return std::nullopt;
  }

  const std::uint32_t most = format.Encoding == SerialEncoding::Ascii ? kMaxAsciiSize : kMaxBinarySize;
  // Only decimal digits pass, so 0x4 is refused although the offset takes that form. An empty
  // field passes the digit test, but SerialNumberField gives none for it.
  const std::optional<std::uint64_t> size =
      fields[2].find_first_not_of("0123456789") == std::string_view::npos ? SerialNumberField(fields[2]) : std::nullopt;
  if (!size || *size < 1 || *size > most) {
    error = shown + "the size \"" + std::string(fields[2]) + "\" is not one of 1 to " + std::to_string(most) +
            (format.Encoding == SerialEncoding::Ascii ? " (characters for ascii)" : " (bytes for " +
                                                                                        std::string(fields[3]) + ")");
    return std::nullopt;
  }
  format.Size = static_cast<std::uint32_t>(*size);
  return format;
}

std::string SerialFormatProblem(const SerialFormat& format, const FirmwarePackage& package, std::uint64_t first,
                                std::optional<std::uint64_t> last) {
  if (std::string outside = OutsideTheData(format, package.Region(format.Region)); !outside.empty()) return outside;
  if (last && first > *last) {
    return SerialOptionText(format) + ": the first number " + std::to_string(first) + " is greater than the last " +
           std::to_string(*last);
  }
  // Largest is the only limit on a number, so testing the highest covers the lower ones. Without
  // `last` only `first` is tested; a later number that outgrows the format is stopped by
  // EncodeSerial.
  const std::uint64_t highest = last ? *last : first;
  if (highest > format.Largest()) return DoesNotFit(format, highest);
  return {};
}

std::vector<std::uint8_t> EncodeSerial(const SerialFormat& format, std::uint64_t value) {
  // The digit cases below rely on this check: a number that passes it is padded to exactly the
  // width asked for, so no digit is left out of the copy.
  if (value > format.Largest()) throw std::range_error(DoesNotFit(format, value));
  std::vector<std::uint8_t> bytes(format.Size, 0);
  switch (format.Encoding) {
    case SerialEncoding::LittleEndian:
      // 0x1234 in 2 bytes gives 34 12. The bound of 8 keeps the shift below 64 bits.
      for (std::uint32_t i = 0; i < format.Size && i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
      break;
    case SerialEncoding::BigEndian:
      // Filled from the last byte backwards, so unused leading bytes stay zero: 0x1234 in 4 bytes
      // gives 00 00 12 34.
      for (std::uint32_t i = 0; i < format.Size && i < 8; ++i)
        bytes[format.Size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
      break;
    case SerialEncoding::Bcd: {
      // 1234 in 3 bytes is padded to 001234 and gives the bytes 00 12 34 in hexadecimal: the
      // earlier digit of a pair takes the high four bits.
      const std::string digits = ZeroPadded(value, 2 * format.Size);
      for (std::uint32_t i = 0; i < format.Size; ++i)
        bytes[i] = static_cast<std::uint8_t>((digits[2 * i] - '0') << 4 | (digits[2 * i + 1] - '0'));
      break;
    }
    case SerialEncoding::Ascii: {
      const std::string digits = ZeroPadded(value, format.Size);
      // Only the characters are copied, with no closing zero byte.
      std::memcpy(bytes.data(), digits.data(), format.Size);
      break;
    }
  }
  return bytes;
}

// Pads to the same width as EncodeSerial but does not check the range: a number too large for the
// format comes out whole.
std::string SerialText(const SerialFormat& format, std::uint64_t value) {
  switch (format.Encoding) {
    case SerialEncoding::Ascii: return ZeroPadded(value, format.Size);
    case SerialEncoding::Bcd: return ZeroPadded(value, 2 * std::size_t{format.Size});
    default: return std::to_string(value);
  }
}

void WriteSerial(const SerialFormat& format, std::uint64_t value, FirmwarePackage& package) {
  RegionBuffer& region = package.Region(format.Region);
  // Both checks that can throw come before the copy, so a refused number leaves the region's data
  // unchanged. The copy has no bounds test of its own: it relies on this one, which covers the
  // Size bytes that EncodeSerial returns.
  if (const std::string outside = OutsideTheData(format, region); !outside.empty()) throw std::range_error(outside);
  const std::vector<std::uint8_t> bytes = EncodeSerial(format, value);
  std::memcpy(region.Data() + format.Offset, bytes.data(), bytes.size());
}

}  // namespace vireo::serials
