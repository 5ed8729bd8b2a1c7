/*
 * Builds a package in memory: header, non-empty regions, then the trailer. FirmwarePackageSize
 * follows the same layout, so the buffer is reserved once at its final size; a change to one
 * function needs the same change in the other.
 */
#include "upgrade/PackageWriter.h"

#include "upgrade/Tcrc32unit.h"

namespace vireo {

namespace {

constexpr std::uint8_t kFillByte = 0xFF;

void PutUInt32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Rounds up to a multiple of 8: 13 becomes 20 / 8 * 8 = 16.
std::uint64_t Padded(std::uint64_t length) { return (length + 7) / 8 * 8; }

}  // namespace

std::uint64_t FirmwarePackageSize(const std::array<std::vector<std::uint8_t>, 3>& regions) {
  // Header and trailer alone take 19 bytes; a region of 10 bytes adds 5 + 16.
  std::uint64_t size = 1 + kHeaderBodySize + 5;
  for (const auto& region : regions) {
    if (!region.empty()) size += 5 + Padded(region.size());
  }
  return size;
}

std::vector<std::uint8_t> BuildFirmwarePackage(const PackageHeader& header,
                                               const std::array<std::vector<std::uint8_t>, 3>& regions) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(FirmwarePackageSize(regions)));
  out.push_back(kRecordHeader);
  out.push_back(header.DeviceID);
  PutUInt32(out, header.FlashPageSize);
  PutUInt32(out, header.EepromPageSize);
  PutUInt32(out, header.FlashRbfPageSize);

  constexpr std::uint8_t kTypes[] = {kRecordFlash, kRecordEeprom, kRecordFlashRbf};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::vector<std::uint8_t>& data = regions[i];
    if (data.empty()) continue;
    out.push_back(kTypes[i]);
    // The length without padding is stored; the reader rounds it up itself.
    PutUInt32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), static_cast<std::size_t>(Padded(data.size()) - data.size()), kFillByte);
  }

  // Taken before the trailer's type byte is added, as the reader leaves out the last five bytes.
  const std::uint32_t crc = Crc32Update(out.data(), static_cast<std::uint32_t>(out.size()), 0);
  out.push_back(kRecordTrailer);
  PutUInt32(out, crc);
  return out;
}

}  // namespace vireo
