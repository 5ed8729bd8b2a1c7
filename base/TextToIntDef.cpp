/*
 * Parses a text in one pass: blanks, sign, base prefix, then digits checked against a limit chosen
 * from base and sign. Failure returns the caller's default, so a result equal to it does not tell
 * the two apart.
 */
#include "base/TextToIntDef.h"

namespace vireo {

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // Refuses hex letters in decimal text: 'a' gives 10, which is not below base 10.
  return v < base ? v : -1;
}

}  // namespace

std::int32_t TextToIntDef(std::string_view text, std::int32_t def) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // No digits are left: the text was blank or ended after its sign or prefix.
  if (i >= text.size()) return def;

  // Accumulate in 64 bits and stop as soon as the value leaves the 32-bit range.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = DigitValue(text[i], base);
    if (d < 0) return def;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > limit) return def;
  }
  if (base == 16) {
    // The digits are a bit pattern; the sign negates that pattern.
    const auto pattern = static_cast<std::uint32_t>(value);
    // "-$1" gives 0 - 1 = 0xFFFFFFFF, which is -1.
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  const auto signedValue = static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(negative ? -signedValue : signedValue);
}

}  // namespace vireo
