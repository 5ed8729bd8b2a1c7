/*
 * Checks how the bytes of a package file become a header and three regions, and which packages are
 * then refused as impossible to send. Tables of raw bytes, written out or put together by
 * PackageBuilder, are fed to the reader, and its result, its log and the regions it filled are
 * compared. A refusal comes in two forms that are tested apart: false with a logged reason, or
 * EReadError when a region record runs past the end of the file. The device check runs only on
 * packages the reader has accepted, so its rows list just the lines it adds.
 */
#include <gtest/gtest.h>

#include "support/PackageBuilder.h"
#include "support/RecordingHost.h"
#include "base/Exception.h"
#include "upgrade/FirmwarePackage.h"

namespace vireo {
namespace {

using test::Bytes;
using test::ExamplePackage;
using test::PackageBuilder;
using Lines = std::vector<std::string>;

// A header logs these four lines as soon as it is read, so they also lead the log of a package
// that fails its CRC later. The device ID is shown in decimal and then as two hex digits, which is
// why 171 reads "171 (AB)".
const Lines kExampleHeaderLines = {"DeviceID: 5 (05).", "Flash page size: 128.", "EEPROM page size: 16.",
                                   "FlashRbf page size: 256."};
// Eight bytes fill a record exactly, so the region holds no filler after them.
const Bytes kExampleFlash = {0x0C, 0x94, 0x34, 0x00, 0x11, 0xFF, 0xFF, 0xFF};
const Bytes kExampleEeprom = {1, 2, 3, 4, 5, 6, 7, 8};

// The first list is taken by value and extended, so the shared constants passed in stay as they
// are.
template <typename T>
std::vector<T> Plus(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes must not be empty, since back() needs an element. On the example this changes the
// highest byte of the stored CRC, which is little-endian: 0xB8F099FD becomes 0xB9F099FD.
Bytes WithLastByte(Bytes b, std::uint8_t last) {
  b.back() = last;
  return b;
}

// Counts up from the first value, so a lost, repeated or moved byte shows in a comparison. Seq(3,
// 0x10) gives 10 11 12 in hex.
Bytes Seq(std::size_t n, std::uint8_t first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// The example's records reordered: EEPROM, flash, header, then a trailer over the new order.
Bytes ReorderedExample() {
  // The example is a 14-byte header, two 13-byte region records (type, four length bytes, eight
  // data bytes) and a 5-byte trailer. Flash therefore lies at 14 to 26 and EEPROM at 27 to 39.
  const Bytes e = ExamplePackage();
  Bytes body(e.begin() + 27, e.begin() + 40);
  body = Plus(body, Bytes(e.begin() + 14, e.begin() + 27));
  body = Plus(body, Bytes(e.begin(), e.begin() + 14));
  // The old trailer is left out and a new one made, because the CRC depends on the order of the
  // records.
  return PackageBuilder().Raw(body).Trailer().Build();
}

// The regions are compared for failing rows too: what was read before an error stays in the
// package, so a row must list it.
struct ReadCase {
  std::string Name;
  Bytes File;
  bool Result;
  Lines Expected;
  Bytes Flash, Eeprom, FlashRbf;
};

// Record data is carried in multiples of eight bytes and the filler is kept. Length 5 brings 8
// bytes, so the region ends in EE EE EE, and a second record for the same region starts at offset
// 8. The rounding is done in 32 bits: 0xFFFFFFF9 plus 7 wraps to 0, so that length is refused just
// like a length of 0.
std::vector<ReadCase> ReadCases() {
  const Bytes example = ExamplePackage();
  // The CRC covers the whole file except its last five bytes, wherever the trailer stands. For the
  // example that is 40 of 45 bytes; with its header appended again it is 54 of 59, which takes in
  // the trailer itself, so the sums differ. Reading ends at the trailer, so the appended header
  // logs nothing. Missing trailer bytes count as zero: FF 01 02 03 stores 0x00030201.
  return {
      {"WorkedExample", example, true, kExampleHeaderLines, kExampleFlash, kExampleEeprom, {}},
      {"EmptyFile", {}, true, {}, {}, {}, {}},
      {"CrcMismatchShowsStoredThenComputed", WithLastByte(example, 0xB9), false,
       Plus(kExampleHeaderLines, {"Firmware error: crc32 0xB9F099FD / 0xB8F099FD."}), kExampleFlash,
       kExampleEeprom, {}},
      {"HeaderAppendedAfterTrailerShiftsTheCoveredBytes", Plus(example, Bytes(example.begin(), example.begin() + 14)),
       false, Plus(kExampleHeaderLines, {"Firmware error: crc32 0xB8F099FD / 0x661E2FBA."}), kExampleFlash,
       kExampleEeprom, {}},
      {"ReorderedRecordsReadTheSame", ReorderedExample(), true, kExampleHeaderLines, kExampleFlash, kExampleEeprom,
       {}},
      {"NoTrailerMeansNoCrcTest", Bytes(example.begin(), example.end() - 5), true, kExampleHeaderLines,
       kExampleFlash, kExampleEeprom, {}},
      {"TrailerCoveringNoBytes", {0xFF, 0, 0, 0, 0}, true, {}, {}, {}, {}},
      {"TrailerWithThreeBytesInAShortFile", {0xFF, 0x01, 0x02, 0x03}, false,
       {"Firmware error: crc32 0x00030201 / 0x00000000."}, {}, {}, {}},
      {"TrailerWithNoBytes", {0xFF}, false, {"Firmware error: crc32 0x00000000 / 0x00000000."}, {}, {}, {}},
      {"TrailerCutShortAfterData",
       PackageBuilder().Region(0x01, {1, 2, 3, 4, 5, 6, 7, 8}).Raw({0xFF, 0xAA}).Build(), false,
       {"Firmware error: crc32 0x000000AA / 0x" +
        [] {
          // These must be the same bytes as the row's file. They number 15, so the CRC runs over
          // the first 10: type, length and five of the eight data bytes.
          const Bytes b = PackageBuilder().Region(0x01, {1, 2, 3, 4, 5, 6, 7, 8}).Raw({0xFF, 0xAA}).Build();
          char hex[9];
          std::snprintf(hex, sizeof hex, "%.8X", Crc32Update(b.data(), static_cast<std::uint32_t>(b.size() - 5), 0));
          return std::string(hex);
        }() + "."},
       {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}},
      {"LengthFiveCarriesEightBytes", PackageBuilder().Region(0x01, Seq(5), 0xEE).Build(), true, {},
       Plus(Seq(5), {0xEE, 0xEE, 0xEE}), {}, {}},
      {"LengthEightCarriesEightBytes", PackageBuilder().Region(0x02, Seq(8)).Build(), true, {}, {}, Seq(8), {}},
      {"LengthNineCarriesSixteenBytes", PackageBuilder().Region(0x03, Seq(9), 0).Build(), true, {}, {}, {},
       Plus(Seq(9), Bytes(7, 0))},
      {"SecondRecordAppendsAtAMultipleOfEight",
       PackageBuilder().Region(0x01, Seq(5), 0).Region(0x01, Seq(3, 0x10), 0).Build(), true, {},
       Plus(Plus(Seq(5), Bytes(3, 0)), Plus(Seq(3, 0x10), Bytes(5, 0))), {}, {}},
      {"TwoHeadersLogTwiceAndTheSecondStands",
       PackageBuilder().Header(1, 2, 3, 4).Header(0xAB, 64, 32, 0xFFFFFFFF).Build(), true,
       {"DeviceID: 1 (01).", "Flash page size: 2.", "EEPROM page size: 3.", "FlashRbf page size: 4.",
        "DeviceID: 171 (AB).", "Flash page size: 64.", "EEPROM page size: 32.", "FlashRbf page size: 4294967295."},
       {}, {}, {}},
      {"FlashLengthZero", PackageBuilder().Region(0x01, {}).Build(), false, {"Firmware error: flash error."}, {}, {},
       {}},
      {"EepromLengthZero", PackageBuilder().Region(0x02, {}).Build(), false, {"Firmware error: eeprom error."}, {},
       {}, {}},
      {"FlashRbfLengthZero", PackageBuilder().Region(0x03, {}).Build(), false, {"Firmware error: Eeprom error."},
       {}, {}, {}},
      {"LengthThatWrapsToZero", PackageBuilder().Raw({0x01}).UInt32(0xFFFFFFF9).Raw(Seq(16)).Build(), false,
       {"Firmware error: flash error."}, {}, {}, {}},
      {"DataBeforeAnErrorStays", PackageBuilder().Region(0x01, Seq(8)).Raw({0x04}).Build(), false,
       {"Firmware error: unknown header 04."}, Seq(8), {}, {}},
      {"UnknownTypeA0", {0xA0}, false, {"Firmware error: unknown header A0."}, {}, {}, {}},
      {"HeaderCutShort", {0x00, 0x05, 0x80, 0x00}, false, {"Firmware error: header cut short."}, {}, {}, {}},
  };
}

class ReadFirmwarePackageTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFirmwarePackageTest, LogsAndSplitsTheRegions) {
  const ReadCase& c = GetParam();
  test::RecordingHost log;
  FirmwarePackage package;
  // The checks are EXPECT and not ASSERT, so a wrong result still shows the log and the regions
  // beside it.
  EXPECT_EQ(ReadFirmwarePackage(RegionBuffer(c.File), package, log), c.Result);
  EXPECT_EQ(log.Lines, c.Expected);
  EXPECT_EQ(package.Region(RegionKind::Flash).Bytes(), c.Flash);
  EXPECT_EQ(package.Region(RegionKind::Eeprom).Bytes(), c.Eeprom);
  EXPECT_EQ(package.Region(RegionKind::FlashRbf).Bytes(), c.FlashRbf);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Packages, ReadFirmwarePackageTest, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.Name; });

// GoogleTest registers the table above as Packages/ReadFirmwarePackageTest, so plain tests can
// share the name without clashing with the fixture. A filter on the bare name selects only the
// plain ones.
TEST(ReadFirmwarePackageTest, HeaderValuesOfTheExample) {
  test::RecordingHost log;
  FirmwarePackage package;
  ASSERT_TRUE(ReadFirmwarePackage(RegionBuffer(ExamplePackage()), package, log));
  EXPECT_TRUE(package.Header.IsSet);
  EXPECT_EQ(package.Header.DeviceID, 5);
  EXPECT_EQ(package.Header.FlashPageSize, 128u);
  EXPECT_EQ(package.Header.EepromPageSize, 16u);
  EXPECT_EQ(package.Header.FlashRbfPageSize, 256u);
}

// The seven bytes hold the type, the ID, a complete flash page size and one byte of the next
// field. Even so the header counts as not set: it is taken whole or not at all.
TEST(ReadFirmwarePackageTest, HeaderCutShortSuppliesNoValues) {
  test::RecordingHost log;
  FirmwarePackage package;
  EXPECT_FALSE(ReadFirmwarePackage(RegionBuffer(Bytes{0x00, 0x05, 0x80, 0, 0, 0, 0x10}), package, log));
  EXPECT_FALSE(package.Header.IsSet);
}

struct ThrowCase {
  std::string Name;
  Bytes File;
  Bytes FlashBefore;  // what the records before the error appended
};

class ReadFirmwarePackageThrowTest : public ::testing::TestWithParam<ThrowCase> {};

// A try block is used because the message and the package are both examined after the throw, which
// EXPECT_THROW would not allow for the message.
TEST_P(ReadFirmwarePackageThrowTest, RaisesTheStreamReadError) {
  test::RecordingHost log;
  FirmwarePackage package;
  try {
    ReadFirmwarePackage(RegionBuffer(GetParam().File), package, log);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  // A record that breaks off adds nothing to its region, while complete records before it remain.
  EXPECT_EQ(package.Region(RegionKind::Flash).Bytes(), GetParam().FlashBefore);
  EXPECT_TRUE(package.Region(RegionKind::Eeprom).Empty());
}

// Length 9 asks for 16 bytes and finds 15, so the filler must be in the file as well as the data.
// In the last row the flash record is complete and stays, and the EEPROM record lacks one byte of
// eight.
INSTANTIATE_TEST_SUITE_P(
    Truncated, ReadFirmwarePackageThrowTest,
    ::testing::Values(ThrowCase{"DataRunsPastTheEnd", PackageBuilder().Raw({0x01}).UInt32(9).Raw(Seq(15)).Build(), {}},
                      ThrowCase{"LengthFieldCutShort", {0x02, 0x08, 0x00}, {}},
                      ThrowCase{"LengthFieldMissing", {0x01}, {}},
                      ThrowCase{"SecondRecordRunsPastTheEnd",
                                PackageBuilder().Region(0x01, Seq(8)).Raw({0x02}).UInt32(8).Raw(Seq(7)).Build(),
                                Seq(8)}),
    [](const auto& info) { return info.param.Name; });

struct CheckCase {
  std::string Name;
  Bytes File;
  bool Accepted;
  Lines Expected;  // what the check adds after the reader's lines
};

class CheckPackageForDeviceTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckPackageForDeviceTest, RefusesPackagesThatCannotBeSent) {
  test::RecordingHost log;
  FirmwarePackage package;
  // A package the reader refuses would make the check's answer meaningless, so the test stops
  // here.
  ASSERT_TRUE(ReadFirmwarePackage(RegionBuffer(GetParam().File), package, log));
  log.Lines.clear();
  EXPECT_EQ(CheckPackageForDevice(package, log), GetParam().Accepted);
  EXPECT_EQ(log.Lines, GetParam().Expected);
}

// A page size of zero is refused even when the package has no data at all. When there are two
// headers the later one is judged, so a good first header does not save a bad second one.
INSTANTIATE_TEST_SUITE_P(
    Checks, CheckPackageForDeviceTest,
    ::testing::Values(
        CheckCase{"Example", ExamplePackage(), true, {}},
        CheckCase{"EmptyFileHasNoHeader", {}, false, {"Firmware error: no header."}},
        CheckCase{"RegionsWithoutHeader", PackageBuilder().Region(0x01, Seq(8)).Trailer().Build(), false,
                  {"Firmware error: no header."}},
        CheckCase{"FlashPageSizeZero", PackageBuilder().Header(5, 0, 16, 256).Build(), false,
                  {"Firmware error: flash page size is 0."}},
        CheckCase{"EepromPageSizeZero", PackageBuilder().Header(5, 128, 0, 256).Build(), false,
                  {"Firmware error: eeprom page size is 0."}},
        CheckCase{"FlashRbfPageSizeZeroEvenWithNoData", PackageBuilder().Header(5, 128, 16, 0).Build(), false,
                  {"Firmware error: flash_rbf page size is 0."}},
        CheckCase{"LargestPageSizeTheWaitsCover", PackageBuilder().Header(5, 429482, 16, 256).Build(), true, {}},
        CheckCase{"PageSizeBeyondTheWaits",
                  PackageBuilder().Header(5, 128, 429483, 256).Region(0x02, Seq(8)).Trailer().Build(), false,
                  {"Firmware error: eeprom page size 429483 is too large."}},
        // A region with nothing to send sends no page, so its page size
        // never reaches the waits.
        CheckCase{"PageSizeBeyondTheWaitsOfAnEmptyRegion",
                  PackageBuilder().Header(5, 128, 429483, 0xFFFFFFFF).Region(0x01, Seq(8)).Trailer().Build(), true, {}},
        CheckCase{"FlashPageSizeBeyondTheWaitsWithData",
                  PackageBuilder().Header(5, 4000000, 16, 256).Region(0x01, Seq(8)).Trailer().Build(), false,
                  {"Firmware error: flash page size 4000000 is too large."}},
        CheckCase{"LaterHeaderWithZeroReplacesAGoodOne",
                  PackageBuilder().Header(5, 128, 16, 256).Header(5, 128, 16, 0).Build(), false,
                  {"Firmware error: flash_rbf page size is 0."}}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
