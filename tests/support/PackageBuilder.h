#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/Tcrc32unit.h"

namespace vireo::test {

using Bytes = std::vector<std::uint8_t>;

// Builds .fw package files record by record, for tests.
class PackageBuilder {
 public:
  PackageBuilder& Header(std::uint8_t deviceId, std::uint32_t flash, std::uint32_t eeprom, std::uint32_t rbf) {
    bytes_.push_back(0x00);
    bytes_.push_back(deviceId);
    UInt32(flash);
    UInt32(eeprom);
    UInt32(rbf);
    return *this;
  }
  // A region record (type 1, 2 or 3) with `data`, padded with `fill` up to a
  // multiple of 8 as the packager does.
  PackageBuilder& Region(std::uint8_t type, const Bytes& data, std::uint8_t fill = 0xFF) {
    bytes_.push_back(type);
    UInt32(static_cast<std::uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.insert(bytes_.end(), (8 - data.size() % 8) % 8, fill);
    return *this;
  }
  // The trailer, with the CRC-32 of everything before it.
  PackageBuilder& Trailer() {
    const std::uint32_t crc = Crc32Update(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), 0);
    bytes_.push_back(0xFF);
    UInt32(crc);
    return *this;
  }
  PackageBuilder& Raw(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  PackageBuilder& UInt32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  const Bytes& Build() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The 45-byte example package: DeviceID 5, flash 5 bytes (page 128), EEPROM
// 8 bytes (page 16), no flash_rbf (page 256), trailer 0xB8F099FD.
inline Bytes ExamplePackage() {
  return {0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x01, 0x05, 0x00, 0x00, 0x00, 0x0C, 0x94, 0x34, 0x00, 0x11, 0xFF, 0xFF, 0xFF,
          0x02, 0x08, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
          0xFF, 0xFD, 0x99, 0xF0, 0xB8};
}

}  // namespace vireo::test
