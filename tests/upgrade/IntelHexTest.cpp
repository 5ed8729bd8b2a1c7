#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "support/HexRecord.h"
#include "upgrade/IntelHex.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data) {
  return test::HexRecord(type, address, data);
}
std::string Data(std::uint16_t address, const Bytes& data) { return Record(0x00, address, data); }
const std::string kEnd = ":00000001FF\n";

struct GoodCase {
  std::string Name;
  std::string File;
  std::uint32_t Lowest;
  Bytes Image;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.Name; }

class IntelHexGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(IntelHexGoodTest, ImageBeginsAtTheLowestAddressWithGapsErased) {
  const GoodCase& c = GetParam();
  const Bytes file = Text(c.File);
  ASSERT_TRUE(LooksLikeIntelHex(file));
  const HexImage image = ReadIntelHex(file, "in.hex");
  EXPECT_EQ(image.LowestAddress, c.Lowest);
  EXPECT_EQ(image.Bytes, c.Image);
}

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
        GoodCase{"NoDataRecords", kEnd, 0, {}}),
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
    FAIL() << "read without error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
  }
}

std::string WithLastDigit(std::string record, char digit) {
  record[record.size() - 2] = digit;
  return record;
}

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
        BadCase{"SpanTooLarge", Data(0, {1}) + Record(0x04, 0, {0x80, 0x00}) + Data(0, {2}) + kEnd, "2 GiB or more"},
        BadCase{"PastTheAddressSpace", Record(0x04, 0, {0xFF, 0xFF}) + Data(0xFFFF, {1, 2}) + kEnd, "4 GiB address space"}),
    [](const auto& info) { return info.param.Name; });

TEST(IntelHexRecognition, TextOfRecordsOnlyIsHexAnythingElseIsBinary) {
  EXPECT_TRUE(LooksLikeIntelHex(Text(":00000001FF\r\n")));
  EXPECT_FALSE(LooksLikeIntelHex(Text("")));
  EXPECT_FALSE(LooksLikeIntelHex(Text("00000001FF")));
  // A binary image that begins with the record mark.
  EXPECT_FALSE(LooksLikeIntelHex(Bytes{':', '0', '0', 0x00, 0xFF}));
}

}  // namespace
}  // namespace vireo
