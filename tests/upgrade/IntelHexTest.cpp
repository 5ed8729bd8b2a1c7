/*
 * Checks the Intel HEX reader with files that must give an exact image, files that must be refused
 * with a given message, and bytes that must or must not be recognised as HEX. Each group is a
 * table of cases run through one parameterised test body, so a new case is usually just one more
 * entry. The record helpers build text lines from a type, an address and data; the lines are
 * joined into a file and turned into bytes before the reader sees them. A separate test at the end
 * checks the addresses that HexGapError carries, besides its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "support/HexRecord.h"
#include "upgrade/IntelHex.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies char by char, so bytes from 0x80 up keep their value even where char is signed. A literal
// passed here ends at its first zero byte, which is why the case that contains 0x00 builds its
// Bytes directly.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
  return test::HexRecord(type, address, data);
}
std::string Data(std::uint16_t address, const Bytes& data) { return Record(0x00, address, data); }
// A record's bytes, checksum included, add up to 0 modulo 256: here 0x01 + 0xFF = 0x100.
const std::string kEnd = ":00000001FF\n";

struct GoodCase {
  std::string Name;
  std::string File;
  std::uint32_t Lowest;
  // Runs from Lowest to the highest address that holds data, with 0xFF where no record wrote.
  Bytes Image;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. Without it a failing case would be shown as a dump of the object's raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.Name; }

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A segment of 64 KiB whose last record runs past its end: the tail lands at
// the segment's start, so the image spans the whole segment.
Bytes WrappedSegmentImage() {
  // With the data 1, 2, 3, 4 at offset 0xFFFE, the first two bytes fill 0xFFFE and 0xFFFF, and 3
  // and 4 go on at offsets 0 and 1.
  Bytes image(0x10000, 0xFF);
  image[0] = 3;
  image[1] = 4;
  image[0xFFFE] = 1;
  image[0xFFFF] = 2;
  return image;
}

// 1 MiB of erased bytes between two data bytes: the widest gap an image fills.
Bytes GapOfOneMebibyte() {
  // The data bytes stand at 0 and 0x100001, so the gap is addresses 1 to 0x100000; the 2 added is
  // for the data bytes themselves.
  Bytes image(kMaxHexGap + 2, 0xFF);
  image.front() = 1;
  image.back() = 2;
  return image;
}

class IntelHexGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(IntelHexGoodTest, ImageBeginsAtTheLowestAddressWithGapsErased) {
  const GoodCase& c = GetParam();
  const Bytes file = Text(c.File);
  // Asserted before the read, so each good file also tests recognition, including those that start
  // with a byte order mark or blanks.
  ASSERT_TRUE(LooksLikeIntelHex(file));
  const HexImage image = ReadIntelHex(file, "in.hex");
  EXPECT_EQ(image.LowestAddress, c.Lowest);
  EXPECT_EQ(image.Bytes, c.Image);
}

// A type 04 record supplies the upper 16 address bits: 0x0800 with offset 0x0010 gives 0x08000010.
// A type 02 record supplies a paragraph that is multiplied by 16: 0x1000 with offset 1 gives
// 0x10001. The wrap cases differ only in which of the two came last: after type 04, four bytes
// from 0x1FFFE simply run on to 0x20001. The names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, IntelHexGoodTest,
    ::testing::Values(
        GoodCase{"OneRecord", Data(0x0000, {1, 2, 3}) + kEnd, 0, {1, 2, 3}},
        GoodCase{"GapFilledWithFF", Data(0x0100, {1, 2}) + Data(0x0105, {3}) + kEnd, 0x100, {1, 2, 0xFF, 0xFF, 0xFF, 3}},
        GoodCase{"RecordsOutOfOrder", Data(0x0004, {5, 6}) + Data(0x0002, {3, 4}) + kEnd, 2, {3, 4, 5, 6}},
        GoodCase{"AdjacentRecordsDoNotOverlap", Data(0x0000, {1, 2}) + Data(0x0002, {3}) + kEnd, 0, {1, 2, 3}},
        GoodCase{"ExtendedLinearAddress", Record(0x04, 0, {0x08, 0x00}) + Data(0x0010, {0xAA}) + kEnd, 0x08000010, {0xAA}},
        GoodCase{"ExtendedSegmentAddress", Record(0x02, 0, {0x10, 0x00}) + Data(0x0001, {0xBB}) + kEnd, 0x10001, {0xBB}},
        GoodCase{"StartAddressesIgnored", Record(0x05, 0, {0, 0, 1, 0}) + Record(0x03, 0, {0, 0, 1, 0}) + Data(0, {7}) + kEnd,
                 0, {7}},
        GoodCase{"CrLfAndLowerCase", ":0300000001020af0\r\n:00000001ff\r\n", 0, {1, 2, 0x0A}},
        GoodCase{"NothingReadAfterTheEnd", Data(0, {1}) + kEnd + Data(0, {9}), 0, {1}},
        GoodCase{"NoDataRecords", kEnd, 0, {}},
        // What editors and old tools leave around the records.
        GoodCase{"ByteOrderMark", kByteOrderMark + Data(0, {1, 2}) + kEnd, 0, {1, 2}},
        GoodCase{"TrailingCtrlZ", Data(0, {1}) + kEnd + "\x1A", 0, {1}},
        GoodCase{"CtrlZRightAfterTheEndRecord", Data(0, {1}) + ":00000001FF\x1A", 0, {1}},
        GoodCase{"TrailingBlanksAndBlankLines", Data(0, {1}) + ":00000001FF  \r\n\r\n\t \n", 0, {1}},
        GoodCase{"BlanksBeforeTheFirstRecord", kByteOrderMark + "\r\n  \t" + Data(0, {1}) + kEnd, 0, {1}},
        // The offset wraps inside a segment; a linear address goes on.
        GoodCase{"SegmentOffsetWrapsAt64KiB", Record(0x02, 0, {0x10, 0x00}) + Data(0xFFFE, {1, 2, 3, 4}) + kEnd, 0x10000,
                 WrappedSegmentImage()},
        GoodCase{"LinearAddressDoesNotWrap", Record(0x04, 0, {0x00, 0x01}) + Data(0xFFFE, {1, 2, 3, 4}) + kEnd, 0x1FFFE,
                 {1, 2, 3, 4}},
        GoodCase{"LinearAfterSegmentDoesNotWrap",
                 Record(0x02, 0, {0x10, 0x00}) + Record(0x04, 0, {0x00, 0x01}) + Data(0xFFFF, {1, 2}) + kEnd, 0x1FFFF, {1, 2}},
        GoodCase{"GapOfExactly1MiB", Data(0, {1}) + Record(0x04, 0, {0x00, 0x10}) + Data(0x0001, {2}) + kEnd, 0,
                 GapOfOneMebibyte()}),
    [](const auto& info) { return info.param.Name; });

struct BadCase {
  std::string Name;
  std::string File;
  std::string Message;  // a part of the exception's message
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.Name; }

class IntelHexBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(IntelHexBadTest, RefusedWithTheLineAndTheReason) {
  const BadCase& c = GetParam();
  try {
    ReadIntelHex(Text(c.File), "in.hex");
    // FAIL returns from the test, so a file that is read without an exception cannot pass by
    // skipping the handler.
    FAIL() << "read without error";
  } catch (const Exception& e) {
    // Only a part has to match, so a case can pin just the line number or just the reason; the
    // whole message is printed when the part is not found.
    EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
  }
}

// One data byte every 1 MiB from 0 to 2 GiB: no gap too wide, but an image
// too large for a package.
std::string RecordsEvery1MiBFor2GiB() {
  std::string file;
  // The value is the upper half of the address, so a step of 0x10 moves 0x100000 bytes, and 0x8000
  // is 2 GiB. That makes 2049 data bytes with 0xFFFFF erased bytes between neighbours, one less
  // than the widest gap allowed, so the size limit is what refuses the file.
  for (unsigned upper = 0; upper <= 0x8000; upper += 0x10) {
    file += Record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper & 0xFF)}) + Data(0, {1});
  }
  return file;
}

std::string WithLastDigit(std::string record, char digit) {
  // Holds only for a record that ends in a single newline: the character before it is the
  // checksum's last digit. For one byte 3 at address 2 the checksum is 0xFA, and the digit '0'
  // makes it 0xF0.
  record[record.size() - 2] = digit;
  return record;
}

// Several cases also fix which error wins. In CountDisagrees the bytes add up to 0xFF, not 0, so
// the count has to be tested before the checksum. ChecksumError has no end record either, yet the
// bad line is what gets reported. In SegmentWrapOverlaps the second byte wraps from 0x1FFFF to
// 0x10000, and the message names only that wrapped piece, with its own address and length.
// GapOver1MiB puts its second byte one address further than GapOfExactly1MiB does.
INSTANTIATE_TEST_SUITE_P(
    Files, IntelHexBadTest,
    ::testing::Values(
        BadCase{"ChecksumError", Data(0, {1, 2}) + WithLastDigit(Data(2, {3}), '0'), "in.hex line 2: checksum error"},
        BadCase{"SameAddressTwice", Data(0x10, {1}) + Data(0x10, {2}) + kEnd, "line 2: the data at 0x00000010 (1 bytes) overlaps"},
        BadCase{"OverlapsTheRecordBefore", Data(0x10, {1, 2, 3, 4}) + Data(0x12, {9}) + kEnd, "line 2: the data at 0x00000012"},
        BadCase{"OverlapsARecordAfter", Data(0x10, {1, 2}) + Data(0x0E, {7, 8, 9}) + kEnd, "line 2: the data at 0x0000000E"},
        BadCase{"OverlapThroughAnExtendedAddress",
                Data(0x0000, {1}) + Record(0x02, 0, {0x00, 0x00}) + Data(0x0000, {2}) + kEnd, "line 3:"},
        BadCase{"CountDisagrees", ":04000000010203F5\n", "says 4 data bytes but holds 3"},
        BadCase{"UnknownType", Record(0x06, 0, {}) + kEnd, "unknown record type 06"},
        BadCase{"NotARecord", Data(0, {1}) + "hello\n", "line 2: not an Intel HEX record"},
        BadCase{"OddDigits", ":0000000\n", "not an Intel HEX record"},
        BadCase{"SpanTooLarge", RecordsEvery1MiBFor2GiB() + kEnd, "makes an image of 2 GiB or more"},
        BadCase{"PastTheAddressSpace", Record(0x04, 0, {0xFF, 0xFF}) + Data(0xFFFF, {1, 2}) + kEnd, "4 GiB address space"},
        // A copy cut short, or a file the build is still writing.
        BadCase{"NoEndOfFileRecord", Data(0, {1}) + Data(1, {2}), "in.hex: no end-of-file record (:00000001FF) after line 2"},
        BadCase{"CutShortBeforeACtrlZ", Data(0, {1}) + "\x1A", "in.hex: no end-of-file record"},
        BadCase{"OnlyAByteOrderMark", kByteOrderMark, "in.hex: no end-of-file record"},
        BadCase{"ByteOrderMarkThenABrokenRecord", kByteOrderMark + ":0300000001020304\n" + kEnd, "in.hex line 1: checksum error"},
        BadCase{"CtrlZInTheMiddle", Data(0, {1}) + "\x1A\n" + kEnd, "in.hex line 2: not an Intel HEX record"},
        BadCase{"StartSegmentOfThreeBytes", Record(0x03, 0, {0, 0, 1}) + kEnd, "line 1: a start segment address record holds 4 data bytes"},
        BadCase{"StartLinearOfFiveBytes", Record(0x05, 0, {0, 0, 0, 1, 2}) + kEnd, "line 1: a start linear address record holds 4 data bytes"},
        BadCase{"SegmentWrapOverlaps", Record(0x02, 0, {0x10, 0x00}) + Data(0x0000, {9}) + Data(0xFFFF, {1, 2}) + kEnd,
                "line 3: the data at 0x00010000 (1 bytes) overlaps"},
        BadCase{"GapOver1MiB", Data(0, {1}) + Record(0x04, 0, {0x00, 0x10}) + Data(0x0002, {2}) + kEnd,
                "in.hex: the data that ends at 0x00000000 (line 1) and the data at 0x00100002 (line 3) are more than 1 MiB apart"}),
    [](const auto& info) { return info.param.Name; });

struct RecognitionCase {
  std::string Name;
  Bytes File;
  bool Hex;
};

void PrintTo(const RecognitionCase& c, std::ostream* os) { *os << c.Name; }

class IntelHexRecognitionTest : public ::testing::TestWithParam<RecognitionCase> {};

// A file that begins like HEX is read as HEX, so that its errors are
// reported rather than its text packed as a binary image.
TEST_P(IntelHexRecognitionTest, ARecordMarkFirstMakesHex) {
  EXPECT_EQ(LooksLikeIntelHex(GetParam().File), GetParam().Hex);
}

// The cases mark the border: a colon and two hex digits are enough, even with zero bytes behind
// them, while a colon with one digit, or with 0xC0 or ';' after it, is not. Only a byte order mark
// and blanks may stand before the colon.
INSTANTIATE_TEST_SUITE_P(
    Files, IntelHexRecognitionTest,
    ::testing::Values(
        RecognitionCase{"Records", Text(":00000001FF\r\n"), true},
        RecognitionCase{"ByteOrderMark", Text(kByteOrderMark + ":00000001FF\n"), true},
        RecognitionCase{"ByteOrderMarkAndBlanks", Text(kByteOrderMark + "\r\n \t:00000001FF\n"), true},
        RecognitionCase{"TrailingCtrlZ", Text(":00000001FF\r\n\x1A"), true},
        // Broken HEX is still HEX: its errors are reported, never packed as binary.
        RecognitionCase{"BrokenRecords", Bytes{':', '0', '0', 0x00, 0xFF}, true},
        RecognitionCase{"GarbageAfterARecord", Text(":00000001FF\n\x80\x81"), true},
        RecognitionCase{"Empty", Text(""), false},
        RecognitionCase{"NoRecordMark", Text("00000001FF"), false},
        RecognitionCase{"OnlyBlanks", Text(kByteOrderMark + " \r\n"), false},
        RecognitionCase{"TextBeforeTheMark", Text("x:00000001FF\n"), false},
        // Binary images that begin with 0x3A: an AVR rjmp, a table of bytes.
        RecognitionCase{"AvrJumpAt0x3A", Bytes{0x3A, 0xC0, 0x00, 0x00}, false},
        RecognitionCase{"CountingBytes", Bytes{':', ';', '<', '='}, false},
        RecognitionCase{"MarkAndOneDigit", Text(":0"), false}),
    [](const auto& info) { return info.param.Name; });

// The classic two memories in one file: avr-gcc's flash HEX with the EEPROM
// section still at 0x810000.
TEST(IntelHexGap, NamesTheDataOnBothSides) {
  const std::string file = Data(0x0000, {0x0C, 0x94}) + Data(0x0100, {1, 2, 3}) + Record(0x04, 0, {0x00, 0x81}) +
                           Data(0x0000, {0xEE}) + kEnd;
  try {
    ReadIntelHex(Text(file), "app.hex");
    FAIL() << "read without error";
  } catch (const HexGapError& e) {
    // LastBelow is the address of the last byte itself, not one past it: 0x100 + 3 - 1 = 0x102.
    EXPECT_EQ(e.LastBelow, 0x102u);
    EXPECT_EQ(e.FirstAbove, 0x810000u);
    EXPECT_NE(std::string(e.what()).find("0x00000102 (line 2)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("0x00810000 (line 4)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vireo
