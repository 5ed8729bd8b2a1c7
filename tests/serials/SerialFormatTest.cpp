/*
 * Checks how a --serial text becomes a SerialFormat, how a number is encoded and shown under that
 * format, and how it is checked against a package and written into it. Most tests are
 * table-driven: a row holds a format text and the expected result, and the text goes through the
 * parser first, so a parser failure also shows in the encoding and writing tests. Packages are
 * mostly built in memory with known sizes and byte patterns, and one is read from a built package
 * file. Refusals are compared by their whole message, so a change of wording in the library has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "serials/SerialFormat.h"
#include "support/PackageBuilder.h"
#include "support/RecordingHost.h"

namespace vireo::serials {
namespace {

using test::Bytes;

// For texts that are expected to parse; a refusal is reported as a test failure with the parser's
// own message. Tests of bad texts call ParseSerialFormat directly instead.
SerialFormat Parsed(const std::string& text) {
  std::string error;
  const std::optional<SerialFormat> format = ParseSerialFormat(text, error);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can only
  // stand in a function returning void.
  EXPECT_TRUE(format) << text << ": " << error;
  // After a failed parse the test carries on, so a default format is handed back instead of
  // reading an empty optional.
  return format.value_or(SerialFormat{});
}

// --- How a number reads in each format ----------------------------------------

struct EncodeCase {
  const char* Format;
  std::uint64_t Value;
  // In the order they lie in the region, lowest offset first.
  Bytes Expected;
  const char* Text;  // as the record shows it
};

// One byte per character, so a row can show the expected digits as readable text.
Bytes Ascii(const std::string& digits) { return Bytes(digits.begin(), digits.end()); }

class SerialBytes : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SerialBytes, GivesTheBytesAndTheText) {
  // The bytes and the text come from the same format and value. Byte order affects only the bytes:
  // 0x12345678 reads 305419896 under both le and be. Padding differs by encoding: le and be give
  // plain decimal, while bcd and ascii keep leading zeros to the full width.
  const SerialFormat format = Parsed(GetParam().Format);
  EXPECT_EQ(EncodeSerial(format, GetParam().Value), GetParam().Expected);
  EXPECT_EQ(SerialText(format, GetParam().Value), GetParam().Text);
}

// BCD packs two decimal digits into a byte, high digit first, so 1234 in 4 bytes is 00 00 12 34
// and its text has 8 digits. ASCII uses one byte per digit, so 42 in size 6 is the characters
// 000042. Zero and the largest values are included because padding and overflow go wrong there
// first.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialBytes,
    ::testing::Values(
        EncodeCase{"flash:0:1:le", 0, {0x00}, "0"},
        EncodeCase{"flash:0:1:le", 255, {0xFF}, "255"},
        EncodeCase{"flash:0:1:be", 0x5A, {0x5A}, "90"},
        EncodeCase{"flash:0:3:le", 0xABCDEF, {0xEF, 0xCD, 0xAB}, "11259375"},
        EncodeCase{"flash:0:4:le", 0x12345678, {0x78, 0x56, 0x34, 0x12}, "305419896"},
        EncodeCase{"flash:0:4:be", 0x12345678, {0x12, 0x34, 0x56, 0x78}, "305419896"},
        EncodeCase{"flash:0:4:be", 7, {0x00, 0x00, 0x00, 0x07}, "7"},
        EncodeCase{"flash:0:8:le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, "72623859790382856"},
        EncodeCase{"flash:0:8:be", 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}, "72623859790382856"},
        EncodeCase{"flash:0:8:le", UINT64_MAX, Bytes(8, 0xFF), "18446744073709551615"},
        EncodeCase{"flash:0:8:be", 0, Bytes(8, 0x00), "0"},
        EncodeCase{"flash:0:1:bcd", 0, {0x00}, "00"},
        EncodeCase{"flash:0:1:bcd", 7, {0x07}, "07"},
        EncodeCase{"flash:0:1:bcd", 99, {0x99}, "99"},
        EncodeCase{"flash:0:4:bcd", 1234, {0x00, 0x00, 0x12, 0x34}, "00001234"},
        EncodeCase{"flash:0:8:bcd", 1234567890123456, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56},
                   "1234567890123456"},
        EncodeCase{"flash:0:8:bcd", 9999999999999999, Bytes(8, 0x99), "9999999999999999"},
        EncodeCase{"flash:0:8:bcd", 0, Bytes(8, 0x00), "0000000000000000"},
        EncodeCase{"flash:0:1:ascii", 0, Ascii("0"), "0"},
        EncodeCase{"flash:0:1:ascii", 9, Ascii("9"), "9"},
        EncodeCase{"flash:0:6:ascii", 42, Ascii("000042"), "000042"},
        EncodeCase{"flash:0:8:ascii", 12345678, Ascii("12345678"), "12345678"},
        EncodeCase{"flash:0:20:ascii", 0, Ascii("00000000000000000000"), "00000000000000000000"},
        EncodeCase{"flash:0:20:ascii", UINT64_MAX, Ascii("18446744073709551615"), "18446744073709551615"}));

struct LargestCase {
  const char* Format;
  std::uint64_t Largest;
};

class SerialLargest : public ::testing::TestWithParam<LargestCase> {};

// The largest number fits; one more does not, and is refused rather than cut.
TEST_P(SerialLargest, FitsAndOneMoreDoesNot) {
  const SerialFormat format = Parsed(GetParam().Format);
  EXPECT_EQ(format.Largest(), GetParam().Largest);
  // Even the largest number takes exactly Size bytes, for ascii as well, where the size counts
  // characters.
  EXPECT_EQ(EncodeSerial(format, GetParam().Largest).size(), format.Size);
  // UINT64_MAX + 1 wraps round to 0, which fits, so formats that hold the whole 64-bit range have
  // no larger number to try.
  if (GetParam().Largest < UINT64_MAX) {
    EXPECT_THROW(EncodeSerial(format, GetParam().Largest + 1), std::range_error);
    EXPECT_THROW(EncodeSerial(format, UINT64_MAX), std::range_error);
  }
}

// The limit is 256^size - 1 for le and be, 100^size - 1 for bcd and 10^size - 1 for ascii, capped
// at UINT64_MAX. Three BCD bytes give 999999. Twenty ASCII digits could show more than 64 bits
// hold, so the cap applies there; nineteen digits stay just below it.
INSTANTIATE_TEST_SUITE_P(Table, SerialLargest,
                         ::testing::Values(LargestCase{"flash:0:1:le", 255}, LargestCase{"flash:0:2:be", 65535},
                                           LargestCase{"flash:0:7:le", (std::uint64_t{1} << 56) - 1},
                                           LargestCase{"flash:0:8:be", UINT64_MAX}, LargestCase{"flash:0:1:bcd", 99},
                                           LargestCase{"flash:0:3:bcd", 999999},
                                           LargestCase{"flash:0:8:bcd", 9999999999999999},
                                           LargestCase{"flash:0:1:ascii", 9},
                                           LargestCase{"flash:0:19:ascii", 9999999999999999999u},
                                           LargestCase{"flash:0:20:ascii", UINT64_MAX}));

// --- --serial as the user writes it -------------------------------------------

TEST(SerialFormatParse, ReadsEachField) {
  struct Case {
    const char* Text;
    RegionKind Region;
    std::uint32_t Offset;
    std::uint32_t Size;
    SerialEncoding Encoding;
  };
  using E = SerialEncoding;
  // The offset may be decimal or hexadecimal, with 0x or 0X and digits of either case, and leading
  // zeros are accepted: 0X1f is 31 and 007 is 7. The last row is the largest offset a 32-bit field
  // holds; parsing accepts it because no package is involved yet.
  for (const Case& c : {Case{"flash:4096:4:le", RegionKind::Flash, 4096, 4, E::LittleEndian},
                        Case{"eeprom:0x10:2:be", RegionKind::Eeprom, 16, 2, E::BigEndian},
                        Case{"rbf:0X1f:8:bcd", RegionKind::FlashRbf, 31, 8, E::Bcd},
                        Case{"flash:007:20:ascii", RegionKind::Flash, 7, 20, E::Ascii},
                        Case{"flash:0xFFFFFFFF:1:le", RegionKind::Flash, UINT32_MAX, 1, E::LittleEndian}}) {
    const SerialFormat f = Parsed(c.Text);
    EXPECT_EQ(f.Region, c.Region) << c.Text;
    EXPECT_EQ(f.Offset, c.Offset) << c.Text;
    EXPECT_EQ(f.Size, c.Size) << c.Text;
    EXPECT_EQ(f.Encoding, c.Encoding) << c.Text;
  }
}

struct BadFormatCase {
  const char* Text;
  // It repeats the user's text unchanged, so a hexadecimal offset stays hexadecimal here.
  const char* Message;  // the whole message
};

class SerialFormatRefused : public ::testing::TestWithParam<BadFormatCase> {};

TEST_P(SerialFormatRefused, SaysWhy) {
  std::string error;
  // The parser reports a refusal by an empty result and the reason in error; it is not expected to
  // throw.
  EXPECT_FALSE(ParseSerialFormat(GetParam().Text, error));
  EXPECT_EQ(error, GetParam().Message);
}

// An empty text still counts as one field, and "flash:0:4:" as four with the last one empty.
// 4294967296 is one past 32 bits and 99999999999999999999 is past 64 bits, yet both must give the
// same kind of message, so an overflow may not wrap into a valid offset. The allowed sizes depend
// on the format, and a size, unlike an offset, is decimal only. Region and format names are
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialFormatRefused,
    ::testing::Values(
        BadFormatCase{"", "--serial : expected REGION:OFFSET:SIZE:FORMAT, four fields (for example "
                          "flash:0x1000:4:le); found 1"},
        BadFormatCase{"flash:0:4", "--serial flash:0:4: expected REGION:OFFSET:SIZE:FORMAT, four fields (for example "
                                   "flash:0x1000:4:le); found 3"},
        BadFormatCase{"flash:0:4:le:x", "--serial flash:0:4:le:x: expected REGION:OFFSET:SIZE:FORMAT, four fields "
                                        "(for example flash:0x1000:4:le); found 5"},
        BadFormatCase{"ram:0:4:le", "--serial ram:0:4:le: the region \"ram\" is none of flash, eeprom, rbf"},
        BadFormatCase{"FLASH:0:4:le", "--serial FLASH:0:4:le: the region \"FLASH\" is none of flash, eeprom, rbf"},
        BadFormatCase{"flash_rbf:0:4:le",
                      "--serial flash_rbf:0:4:le: the region \"flash_rbf\" is none of flash, eeprom, rbf"},
        BadFormatCase{"flash::4:le",
                      "--serial flash::4:le: the offset \"\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash:-1:4:le",
                      "--serial flash:-1:4:le: the offset \"-1\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash:+1:4:le",
                      "--serial flash:+1:4:le: the offset \"+1\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash:0x:4:le",
                      "--serial flash:0x:4:le: the offset \"0x\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash: 1:4:le",
                      "--serial flash: 1:4:le: the offset \" 1\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash:4k:4:le",
                      "--serial flash:4k:4:le: the offset \"4k\" is not a number (decimal, or hexadecimal after 0x)"},
        BadFormatCase{"flash:99999999999999999999:4:le",
                      "--serial flash:99999999999999999999:4:le: the offset 99999999999999999999 is beyond any region "
                      "(at most 4294967295)"},
        BadFormatCase{"flash:4294967296:4:le",
                      "--serial flash:4294967296:4:le: the offset 4294967296 is beyond any region (at most 4294967295)"},
        BadFormatCase{"flash:0x100000000:4:le", "--serial flash:0x100000000:4:le: the offset 0x100000000 is beyond "
                                                "any region (at most 4294967295)"},
        BadFormatCase{"flash:0:0:le", "--serial flash:0:0:le: the size \"0\" is not one of 1 to 8 (bytes for le)"},
        BadFormatCase{"flash:0:9:be", "--serial flash:0:9:be: the size \"9\" is not one of 1 to 8 (bytes for be)"},
        BadFormatCase{"flash:0:9:bcd", "--serial flash:0:9:bcd: the size \"9\" is not one of 1 to 8 (bytes for bcd)"},
        BadFormatCase{"flash:0:21:ascii",
                      "--serial flash:0:21:ascii: the size \"21\" is not one of 1 to 20 (characters for ascii)"},
        BadFormatCase{"flash:0:0x4:le", "--serial flash:0:0x4:le: the size \"0x4\" is not one of 1 to 8 (bytes for le)"},
        BadFormatCase{"flash:0::le", "--serial flash:0::le: the size \"\" is not one of 1 to 8 (bytes for le)"},
        BadFormatCase{"flash:0:4:LE", "--serial flash:0:4:LE: the format \"LE\" is none of le, be, bcd, ascii"},
        BadFormatCase{"flash:0:4:", "--serial flash:0:4:: the format \"\" is none of le, be, bcd, ascii"},
        BadFormatCase{"flash:0:4:hex", "--serial flash:0:4:hex: the format \"hex\" is none of le, be, bcd, ascii"}));

// --- Whether the numbers fit the package --------------------------------------

FirmwarePackage PackageOfSizes(std::size_t flash, std::size_t eeprom, std::size_t rbf) {
  // A size of 0 gives a region without data, which is how the tests get a package with no rbf
  // data.
  FirmwarePackage package;
  // Bytes that differ from one another, so that a byte moved or lost shows.
  const auto pattern = [](std::size_t n, std::uint8_t seed) {
    Bytes bytes(n);
    // The sum is cut to 8 bits. Since 7 is odd, a value comes back only after 256 bytes, so the
    // regions of at most 64 bytes in the write tests hold no repeats. Flash begins 0x11, 0x18,
    // 0x1F.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return bytes;
  };
  package.Region(RegionKind::Flash) = RegionBuffer(pattern(flash, 0x11));
  package.Region(RegionKind::Eeprom) = RegionBuffer(pattern(eeprom, 0x22));
  package.Region(RegionKind::FlashRbf) = RegionBuffer(pattern(rbf, 0x33));
  return package;
}

struct ProblemCase {
  const char* Format;
  std::uint64_t First;
  // Without a last number, the first is the one checked for fit, as in the row with 70000.
  std::optional<std::uint64_t> Last;
  const char* Problem;  // empty: none
};

class SerialFormatProblems : public ::testing::TestWithParam<ProblemCase> {};

// A package of 1024 flash bytes, 8 EEPROM bytes and no flash_rbf data.
TEST_P(SerialFormatProblems, NamesTheNumbers) {
  const FirmwarePackage package = PackageOfSizes(1024, 8, 0);
  // The whole result is compared, so an empty expected text means that no problem may be reported.
  EXPECT_EQ(SerialFormatProblem(Parsed(GetParam().Format), package, GetParam().First, GetParam().Last),
            GetParam().Problem);
}

// A number that starts inside the data but ends beyond it "runs past its end"; one that starts at
// or after the end "lies outside it". With 1024 bytes, offset 1020 and size 4 end on byte 1023 and
// fit, while offset 1021 needs byte 1024. The 0xFFFFFFFF row ends at 4294967302, which 32-bit
// arithmetic would wrap to a small offset. These messages show the offset in decimal even when it
// was typed in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialFormatProblems,
    ::testing::Values(
        ProblemCase{"flash:0:4:le", 1, std::nullopt, ""},
        ProblemCase{"flash:1020:4:le", 1, std::nullopt, ""},  // the region's last four bytes
        ProblemCase{"eeprom:0:8:ascii", 1, 99999999, ""},
        ProblemCase{"flash:1021:4:le", 1, std::nullopt,
                    "--serial flash:1021:4:le: the flash region's data is 1024 bytes; bytes 1021 to 1024 run past "
                    "its end"},
        ProblemCase{"flash:1024:1:le", 1, std::nullopt,
                    "--serial flash:1024:1:le: the flash region's data is 1024 bytes; byte 1024 lies outside it"},
        ProblemCase{"flash:4096:4:le", 1, std::nullopt,
                    "--serial flash:4096:4:le: the flash region's data is 1024 bytes; bytes 4096 to 4099 lie "
                    "outside it"},
        ProblemCase{"flash:0xFFFFFFFF:8:le", 1, std::nullopt,
                    "--serial flash:4294967295:8:le: the flash region's data is 1024 bytes; bytes 4294967295 to "
                    "4294967302 lie outside it"},
        ProblemCase{"eeprom:0:20:ascii", 1, std::nullopt,
                    "--serial eeprom:0:20:ascii: the eeprom region's data is 8 bytes; bytes 0 to 19 run past its end"},
        ProblemCase{"rbf:0:4:le", 1, std::nullopt, "--serial rbf:0:4:le: the package has no rbf data"},
        ProblemCase{"flash:0:4:le", 10, 9,
                    "--serial flash:0:4:le: the first number 10 is greater than the last 9"},
        ProblemCase{"flash:0:2:le", 1, 65535, ""},
        ProblemCase{"flash:0:2:le", 1, 65536,
                    "--serial flash:0:2:le: 65536 does not fit in 2 bytes, little-endian (at most 65535)"},
        ProblemCase{"flash:0:2:be", 70000, std::nullopt,
                    "--serial flash:0:2:be: 70000 does not fit in 2 bytes, big-endian (at most 65535)"},
        ProblemCase{"flash:0:1:bcd", 1, 100, "--serial flash:0:1:bcd: 100 does not fit in 1 byte of BCD (at most 99)"},
        ProblemCase{"flash:0:4:ascii", 1, 10000,
                    "--serial flash:0:4:ascii: 10000 does not fit in 4 ASCII digits (at most 9999)"},
        ProblemCase{"flash:0:8:le", UINT64_MAX, std::nullopt, ""}));

// The package holds each region record's data padded to a multiple of 8, as
// the file has it, and sends the padding too: a number may lie in it.
TEST(SerialFormatPackage, TheRegionIsItsDataWithThePadding) {
  const Bytes file = test::PackageBuilder()
                         .Header(5, 128, 16, 256)
                         .Region(0x01, {0x0C, 0x94, 0x34, 0x00, 0x11})  // 5 bytes, held as 8
                         .Trailer()
                         .Build();
  FirmwarePackage package;
  test::RecordingHost log;
  // The checks below need the region this call fills, so a failed read ends the test here.
  ASSERT_TRUE(ReadFirmwarePackage(RegionBuffer(file), package, log));
  // Bytes 4 to 7 are the last data byte and the three padding bytes. One offset further would need
  // byte 8, just past the padded end.
  EXPECT_EQ(SerialFormatProblem(Parsed("flash:4:4:le"), package, 1, std::nullopt), "");
  EXPECT_EQ(SerialFormatProblem(Parsed("flash:5:4:le"), package, 1, std::nullopt),
            "--serial flash:5:4:le: the flash region's data is 8 bytes; bytes 5 to 8 run past its end");
  WriteSerial(Parsed("flash:4:4:be"), 0xA1B2C3D4, package);
  // The first four bytes stay as the file had them; the number replaces 0x11 and the padding.
  EXPECT_EQ(package.Region(RegionKind::Flash).Bytes(), (Bytes{0x0C, 0x94, 0x34, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}));
}

// --- Writing the number -------------------------------------------------------

struct WriteCase {
  const char* Format;
  std::uint64_t Value;
  // Must lie within the region at the format's offset, because the test copies it into the
  // expected bytes without a bounds check.
  Bytes Written;
};

class SerialWrite : public ::testing::TestWithParam<WriteCase> {};

// Only the number's bytes change, in its region; the other regions not at all.
TEST_P(SerialWrite, ChangesOnlyItsBytes) {
  const SerialFormat format = Parsed(GetParam().Format);
  FirmwarePackage package = PackageOfSizes(64, 16, 24);
  // Taken before the write, so the expected bytes come from data that WriteSerial has not touched.
  const FirmwarePackage before = package;
  WriteSerial(format, GetParam().Value, package);
  for (const RegionKind kind : {RegionKind::Flash, RegionKind::Eeprom, RegionKind::FlashRbf}) {
    Bytes expected = before.Region(kind).Bytes();
    // Only the format's own region gets the new bytes; for the other two, expected stays equal to
    // the state before the write.
    if (kind == format.Region) std::copy(GetParam().Written.begin(), GetParam().Written.end(), expected.begin() + format.Offset);
    EXPECT_EQ(package.Region(kind).Bytes(), expected) << "region " << static_cast<int>(kind);
  }
}

// Several rows end on the last byte of their region: 60 + 4 is 64 for flash, 8 + 8 is 16 for
// eeprom and 23 + 1 is 24 for rbf. The row that writes 0 is still a visible change, since the
// pattern has 0xEA at offset 31. As BCD, 20261217 fills the last four of its eight bytes.
INSTANTIATE_TEST_SUITE_P(Table, SerialWrite,
                         ::testing::Values(WriteCase{"flash:0:4:le", 0x01020304, {4, 3, 2, 1}},
                                           WriteCase{"flash:60:4:be", 0x01020304, {1, 2, 3, 4}},
                                           WriteCase{"flash:0x1F:1:le", 0, {0}},
                                           WriteCase{"eeprom:8:8:bcd", 20261217, {0, 0, 0, 0, 0x20, 0x26, 0x12, 0x17}},
                                           WriteCase{"eeprom:0:16:ascii", 42, Ascii("0000000000000042")},
                                           WriteCase{"rbf:23:1:bcd", 5, {0x05}}));

// A number that does not fit, or a place outside the data, changes nothing.
TEST(SerialWriteRefused, LeavesThePackageAsItWas) {
  FirmwarePackage package = PackageOfSizes(64, 16, 0);
  const FirmwarePackage before = package;
  // Gives the message of the refusal, or "written" if the call went through, so an unexpected
  // success shows up as a mismatch. The calls share one package, captured by reference; any other
  // exception type escapes and fails the test.
  const auto refusal = [&](const char* format, std::uint64_t value) -> std::string {
    try {
      WriteSerial(Parsed(format), value, package);
    } catch (const std::range_error& e) {
      return e.what();
    }
    return "written";
  };
  EXPECT_EQ(refusal("flash:0:1:le", 256), "--serial flash:0:1:le: 256 does not fit in 1 byte, little-endian (at most 255)");
  // Bytes 61 to 63 exist and only byte 64 does not, so a write that stopped at the end instead of
  // refusing would leave changed bytes for the comparison below.
  EXPECT_EQ(refusal("flash:61:4:le", 1),
            "--serial flash:61:4:le: the flash region's data is 64 bytes; bytes 61 to 64 run past its end");
  EXPECT_EQ(refusal("rbf:0:1:le", 1), "--serial rbf:0:1:le: the package has no rbf data");
  // Compared once after all three refusals, so a change made by any of them is caught.
  for (const RegionKind kind : {RegionKind::Flash, RegionKind::Eeprom, RegionKind::FlashRbf})
    EXPECT_EQ(package.Region(kind).Bytes(), before.Region(kind).Bytes());
}

}  // namespace
}  // namespace vireo::serials
