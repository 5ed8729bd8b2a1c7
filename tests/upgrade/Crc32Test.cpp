/*
 * Checks the CRC-32 update function against known values, and that its result can be passed back
 * in to continue over further data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "upgrade/Tcrc32unit.h"

namespace vireo {
namespace {

const auto* kDigits = reinterpret_cast<const std::uint8_t*>("123456789");

TEST(Crc32Test, CheckValueOfTheNineDigits) { EXPECT_EQ(Crc32Update(kDigits, 9, 0), 0xCBF43926u); }

TEST(Crc32Test, EmptyInputGivesTheCrcBack) {
  EXPECT_EQ(Crc32Update(kDigits, 0, 0), 0u);
  EXPECT_EQ(Crc32Update(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST(Crc32Test, ContinuesOverSeveralCalls) {
  // Splits 0 and 9 make one of the two calls empty, which must not disturb the running value.
  for (std::uint32_t split = 0; split <= 9; ++split) {
    const std::uint32_t first = Crc32Update(kDigits, split, 0);
    EXPECT_EQ(Crc32Update(kDigits + split, 9 - split, first), 0xCBF43926u) << "split at " << split;
  }
}

TEST(Crc32Test, SingleBytesMatchKnownValues) {
  const std::uint8_t zero = 0x00, ff = 0xFF;
  EXPECT_EQ(Crc32Update(&zero, 1, 0), 0xD202EF8Du);
  // 0xFF cancels the low byte of the all-ones start value, leaving 0x00FFFFFF, which the final
  // inversion turns into 0xFF000000.
  EXPECT_EQ(Crc32Update(&ff, 1, 0), 0xFF000000u);
}

}  // namespace
}  // namespace vireo
