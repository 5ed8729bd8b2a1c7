/*
 * Gathers the record as raw bytes first, so that checksum and hex text come from the same list.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vireo::test {

// One Intel HEX record line, with its checksum, from its fields.
inline std::string HexRecord(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
  // The count has one byte, so `data` may hold at most 255.
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  // Brings the total to 0 modulo 256: type 1 at address 0 without data sums to 1, giving FF.
  bytes.push_back(static_cast<std::uint8_t>(0x100 - sum));
  std::string line = ":";
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line + "\n";
}

}  // namespace vireo::test
