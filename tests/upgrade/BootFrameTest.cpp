/*
 * Checks the seven-byte frames exchanged with a bootloader, both requests as they are built and
 * answers as they are judged. Byte 0 is the start byte 0xFF, byte 1 the command, bytes 2-3 the
 * page number and bytes 4-5 the data sum, high byte first, and byte 6 the low byte of the sum of
 * bytes 1 to 5. A request sets its command first, because that clears the parameters, and its
 * check byte last, because that covers them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "upgrade/BootFrame.h"

namespace vireo {
namespace {

using Frame = std::array<std::uint8_t, 7>;

BootFrame FrameOf(const Frame& bytes) {
  BootFrame f;
  f.Bytes = bytes;
  return f;
}

TEST(BootFrameTest, InitSetsStartByteAndClearsParameters) {
  BootFrame f;
  f.Bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  f.Init();
  EXPECT_EQ(f.Bytes[0], 0xFF);
  EXPECT_EQ((Frame{0xFF, 0x11, 0, 0, 0, 0, 0x66}), f.Bytes);
}

struct RequestCase {
  const char* Name;
  std::uint8_t Code;
  int Page;  // -1: not a page write
  std::vector<std::uint8_t> PageBytes;
  Frame Expected;
};

class BootFrameRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BootFrameRequestTest, BuildsTheWireBytes) {
  const RequestCase& c = GetParam();
  BootFrame f;
  f.SetCommand(c.Code);
  if (c.Page >= 0) {
    f.SetPageNumber(static_cast<std::uint16_t>(c.Page));
    f.SetDataSum(c.PageBytes.data(), static_cast<std::uint32_t>(c.PageBytes.size()));
  }
  f.SetCheckSum();
  EXPECT_EQ(f.Bytes, c.Expected);
  EXPECT_TRUE(f.IsCorrectCheckSum());
}

// In FontPage1582 the page number is 0x062E and the data sum 264 * 0xFF = 0x106F8, of which the
// frame keeps 0x06F8; the check byte is the low byte of 0x40 + 0x06 + 0x2E + 0x06 + 0xF8 = 0x172.
INSTANTIATE_TEST_SUITE_P(
    WorkedFrames, BootFrameRequestTest,
    ::testing::Values(
        RequestCase{"Version", blcCmdVersion, -1, {}, {0xFF, 0x45, 0, 0, 0, 0, 0x45}},
        RequestCase{"Restart", blcCmdRestart, -1, {}, {0xFF, 0x44, 0, 0, 0, 0, 0x44}},
        RequestCase{"FontPage1582", blcCmdWriteFlash, 1582, std::vector<std::uint8_t>(264, 0xFF),
                    {0xFF, 0x40, 0x06, 0x2E, 0x06, 0xF8, 0x72}},
        RequestCase{"ExampleFlashPage", blcCmdWriteFlash, 0,
                    [] {
                      // These eight bytes add up to 994 = 0x03E2, and the zeros that fill the page
                      // add nothing.
                      std::vector<std::uint8_t> p{0x0C, 0x94, 0x34, 0x00, 0x11, 0xFF, 0xFF, 0xFF};
                      p.resize(128, 0);
                      return p;
                    }(),
                    {0xFF, 0x40, 0x00, 0x00, 0x03, 0xE2, 0x25}},
        RequestCase{"ExampleEepromPage", blcCmdWriteEeprom, 0,
                    {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0},
                    {0xFF, 0x80, 0x00, 0x00, 0x00, 0x24, 0xA4}},
        RequestCase{"EmptyPageSumsToZero", blcCmdWriteFlashRbf, 0, {}, {0xFF, 0x90, 0, 0, 0, 0, 0x90}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(BootFrameTest, CheckByteWraps) {
  BootFrame f;
  f.SetCommand(blcCmdWriteFlashRbf);
  f.SetPageNumber(0xFFFF);
  // With four parameter bytes of 0xFF the sum is 0x90 + 4 * 0xFF = 0x48C, so only 0x8C is kept.
  f.Bytes[4] = f.Bytes[5] = 0xFF;
  f.SetCheckSum();
  EXPECT_EQ(f.Bytes[6], 0x8C);
}

TEST(BootFrameTest, PageNumberIsTheLow16BitsOfTheIndex) {
  BootFrame f;
  // 70000 - 65536 = 4464 = 0x1170.
  f.SetPageNumber(static_cast<std::uint16_t>(70000));
  EXPECT_EQ(f.Bytes[2], 0x11);
  EXPECT_EQ(f.Bytes[3], 0x70);
  f.SetPageNumber(static_cast<std::uint16_t>(65536));
  EXPECT_EQ(f.Bytes[2], 0x00);
  EXPECT_EQ(f.Bytes[3], 0x00);
}

TEST(BootFrameTest, SetCommandClearsParametersAgain) {
  BootFrame f;
  const std::uint8_t page[] = {1, 2, 3};
  f.SetPageNumber(0x1234);
  f.SetDataSum(page, 3);
  f.SetCommand(blcCmdWriteFlash);
  // Byte 6 is compared with itself, so this test leaves the check byte after SetCommand open.
  EXPECT_EQ((Frame{0xFF, 0x40, 0, 0, 0, 0, f.Bytes[6]}), f.Bytes);
}

TEST(BootFrameTest, CheckSumSetBeforeTheDataSumNoLongerMatches) {
  BootFrame f;
  const std::uint8_t page[] = {9};
  f.SetCommand(blcCmdWriteFlash);
  f.SetCheckSum();
  // The sum of bytes 1 to 5 grows from 0x40 to 0x49 while the check byte stays at 0x40.
  f.SetDataSum(page, 1);
  EXPECT_FALSE(f.IsCorrectCheckSum());
}

struct AnswerCase {
  const char* Name;
  Frame Bytes;
  bool Correct;
  std::uint8_t Command;
};

class BootFrameAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BootFrameAnswerTest, ChecksTheAnswer) {
  const BootFrame f = FrameOf(GetParam().Bytes);
  EXPECT_EQ(f.IsCorrectCheckSum(), GetParam().Correct);
  // A frame that fails the check has no meaningful command; the 0 in those rows is never compared.
  if (GetParam().Correct) {
    EXPECT_EQ(f.Command(), GetParam().Command);
  }
}

// CheckByteIgnoresStartByte has 0xFF + 0x01 = 0x100, hence check byte 0x00; counting the start
// byte too would give 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Answers, BootFrameAnswerTest,
    ::testing::Values(AnswerCase{"VersionThree", {0xFF, 0x45, 0x03, 0, 0, 0, 0x48}, true, blcAckVersion},
                      AnswerCase{"PageAccepted", {0xFF, 0x41, 0, 0, 0, 0, 0x41}, true, blcAckPage},
                      AnswerCase{"StartByteMissing", {0x00, 0x41, 0, 0, 0, 0, 0x41}, false, 0},
                      AnswerCase{"CheckByteOffByOne", {0xFF, 0x41, 0, 0, 0, 0, 0x40}, false, 0},
                      AnswerCase{"AllZeroIsValidButUnknown", {0xFF, 0, 0, 0, 0, 0, 0}, true, 0},
                      AnswerCase{"CheckByteIgnoresStartByte", {0xFF, 0xFF, 0x01, 0, 0, 0, 0x00}, true, 0xFF}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(BootFrameTest, VersionAnswerCarriesTheVersionInByte2) {
  const BootFrame f = FrameOf({0xFF, 0x45, 0x03, 0, 0, 0, 0x48});
  EXPECT_EQ(f.Param(), 3);
}

}  // namespace
}  // namespace vireo
