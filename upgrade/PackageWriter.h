#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "upgrade/FirmwarePackage.h"

namespace vireo {

// The bytes of a package file as ReadFirmwarePackage reads them: the header
// record, a record for each region that has data (flash, EEPROM, flash_rbf,
// in this order; an empty region gets no record, as a record of length 0 is
// a package error), its data brought up to a multiple of 8 with 0xFF (erased
// flash), and the CRC-32 trailer of every byte before it. The header must be
// set; the caller keeps the total below 2 GiB.
std::vector<std::uint8_t> BuildFirmwarePackage(const PackageHeader& header,
                                               const std::array<std::vector<std::uint8_t>, 3>& regions);

// The size BuildFirmwarePackage gives, without building it.
std::uint64_t FirmwarePackageSize(const std::array<std::vector<std::uint8_t>, 3>& regions);

}  // namespace vireo
