/*
 * Checks the package writer against the reader and against fixed bytes. The parameterised test
 * builds a package from a header and three regions, reads it back and compares every header field
 * and each padded region, which would miss an error that writer and reader share. The worked
 * example therefore also pins the size and the last bytes as constants.
 */
#include <gtest/gtest.h>

#include "support/RecordingHost.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/PackageWriter.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct WriterCase {
  std::string Name;
  std::array<Bytes, 3> Regions;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.Name; }

class PackageWriterTest : public ::testing::TestWithParam<WriterCase> {};

// What the writer makes, the reader reads back: the header, each region with
// its fill of 0xFF up to a multiple of 8, and a trailer that matches.
TEST_P(PackageWriterTest, ReaderReadsBackWhatWasWritten) {
  const WriterCase& c = GetParam();
  PackageHeader header;
  header.IsSet = true;
  header.DeviceID = 0xA5;
  header.FlashPageSize = 256;
  header.EepromPageSize = 16;
  // Needs more than 16 bits: a field cut to 16 would come back as 0x2345.
  header.FlashRbfPageSize = 0x12345;
  const Bytes file = BuildFirmwarePackage(header, c.Regions);
  // The size is computed from the regions before padding, so it must count the fill, the header
  // and the trailer itself.
  EXPECT_EQ(file.size(), FirmwarePackageSize(c.Regions));

  test::RecordingHost log;
  FirmwarePackage package;
  ASSERT_TRUE(ReadFirmwarePackage(RegionBuffer(file), package, log));
  EXPECT_TRUE(package.Header.IsSet);
  EXPECT_EQ(package.Header.DeviceID, 0xA5);
  EXPECT_EQ(package.Header.FlashPageSize, 256u);
  EXPECT_EQ(package.Header.EepromPageSize, 16u);
  EXPECT_EQ(package.Header.FlashRbfPageSize, 0x12345u);
  ASSERT_TRUE(package.TrailerCrc32.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    Bytes expected = c.Regions[i];
    // Rounds up to a multiple of 8: 5 becomes 8, 9 becomes 16, while 16 and 0 stay as they are.
    expected.resize((expected.size() + 7) / 8 * 8, 0xFF);
    EXPECT_EQ(package.Regions[i].Bytes(), expected) << "region " << i;
  }
  EXPECT_TRUE(CheckPackageForDevice(package, log));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, PackageWriterTest,
    ::testing::Values(WriterCase{"NoRegions", {}}, WriterCase{"FlashOnlyMultipleOf8", {Bytes(16, 1), {}, {}}},
                      WriterCase{"AllThreePadded", {Bytes(5, 1), Bytes(9, 2), Bytes(1, 3)}},
                      WriterCase{"EmptyEepromGetsNoRecord", {Bytes(3, 0xFF), {}, Bytes(8, 0)}}),
    [](const auto& info) { return info.param.Name; });

// The worked example's bytes, made from its header and regions.
TEST(PackageWriter, MakesTheWorkedExampleByteForByte) {
  PackageHeader header{true, 5, 128, 16, 256};
  const Bytes file = BuildFirmwarePackage(header, {Bytes{0x0C, 0x94, 0x34, 0x00, 0x11}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, {}});
  // The sum is 14 for the header, 5 + 8 for each of the two regions (the first padded from 5
  // bytes) and 5 for the trailer; the empty third region adds nothing.
  ASSERT_EQ(file.size(), 45u);
  // The second region is exactly 8 bytes and needs no fill, so the 0xFF here belongs to the
  // trailer and is not padding.
  EXPECT_EQ(Bytes(file.end() - 5, file.end()), (Bytes{0xFF, 0xFD, 0x99, 0xF0, 0xB8}));
}

}  // namespace
}  // namespace vireo
