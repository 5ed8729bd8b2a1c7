#pragma once

#include <cstdint>
#include <string_view>

namespace vireo {

// Converts a whole text to a signed 32-bit integer, or gives `def`.
// Leading blanks are skipped, an optional '+' or '-' follows, then decimal
// digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X". Nothing may
// follow the digits. Hexadecimal digits give the 32-bit pattern ("$FFFFFFFF"
// is -1); a decimal value must fit the signed range.
std::int32_t TextToIntDef(std::string_view text, std::int32_t def);

}  // namespace vireo
