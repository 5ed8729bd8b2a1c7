#pragma once

#include <cstdint>

namespace vireo {

// Which memory region of the device a page write goes to.
enum class RegionKind : std::uint8_t { Flash = 0, Eeprom = 1, FlashRbf = 2 };

}  // namespace vireo
