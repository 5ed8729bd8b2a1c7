#pragma once

#include <cstdint>

namespace vireo {

// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320), continued
// from `crc`: Crc32Update(data, n, 0) is the CRC of the bytes, and a CRC can be
// carried over several calls. A length of 0 gives `crc` back.
std::uint32_t Crc32Update(const std::uint8_t* data, std::uint32_t length, std::uint32_t crc);

}  // namespace vireo
