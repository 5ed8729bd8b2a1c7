#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vireo {

// The bytes of standard base64 text (RFC 4648, "+/" and "=" padding, the
// length a multiple of 4); nothing for any other character, padding in the
// wrong place, or bits left over that are not zero.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace vireo
