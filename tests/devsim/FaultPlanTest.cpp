/*
 * Checks both directions of the fault text: ParseFault turns REGION:PAGE:ATTEMPT=KIND into a
 * Fault, and FaultKindText turns the kind and its argument back into text. Two tables drive the
 * tests, one of accepted specs with the fields they must yield, one of refused specs with the
 * reason the error must give. Each row runs as a test of its own, so a new spelling or limit needs
 * a row rather than a new test body.
 */
#include "devsim/FaultPlan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace vireo::devsim {
namespace {

// Rows fill this struct by position, so moving a field changes what the values in kGoodFaults
// mean. Name becomes part of a GoogleTest name: letters, digits and underscores, unique within the
// table.
struct GoodFault {
  const char* Name;
  const char* Text;
  std::uint8_t Code;
  NumberRange Pages;
  NumberRange Attempts;
  FaultKind Kind;
  const char* KindText;  // FaultKindText, which the record file shows
};

// A single number gives a range with equal ends, 3-5 gives {3, 5} and * gives NumberRange::All().
// An omitted argument usually comes back as its default: short reads short:3 and noise reads
// noise:00. A bare late stays late, and damaged:check shrinks to damaged.
const GoodFault kGoodFaults[] = {
    {"NoAnswer", "flash:0:1=no-answer", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::NoAnswer, "no-answer"},
    {"NakChecksumAnyPage", "eeprom:*:2=nak-checksum", blcCmdWriteEeprom, NumberRange::All(), {2, 2},
     FaultKind::NakChecksum, "nak-checksum"},
    {"NakPageRanges", "rbf:3-5:1-4=nak-page", blcCmdWriteFlashRbf, {3, 5}, {1, 4}, FaultKind::NakPage, "nak-page"},
    {"FlashRbfLongName", "flash_rbf:0:*=no-answer", blcCmdWriteFlashRbf, {0, 0}, NumberRange::All(),
     FaultKind::NoAnswer, "no-answer"},
    {"UnknownDefault", "flash:1582:1=unknown", blcCmdWriteFlash, {1582, 1582}, {1, 1}, FaultKind::UnknownCode,
     "unknown:0x7A"},
    {"UnknownGivenCode", "version:0:1=unknown:0x41", blcCmdVersion, {0, 0}, {1, 1}, FaultKind::UnknownCode,
     "unknown:0x41"},
    {"DamagedDefault", "flash:0:1=damaged", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::DamagedCheckByte, "damaged"},
    {"DamagedCheck", "flash:0:1=damaged:check", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::DamagedCheckByte,
     "damaged"},
    {"DamagedStart", "flash:0:1=damaged:start", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::DamagedStartByte,
     "damaged:start"},
    {"ShortDefault", "flash:0:1=short", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::ShortFrame, "short:3"},
    {"ShortSix", "flash:0:1=short:6", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::ShortFrame, "short:6"},
    {"LateUntilNextRequest", "flash:0:1=late", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::LateAnswer, "late"},
    {"LateDelay", "flash:0:1=late:3500", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::LateAnswer, "late:3500"},
    {"Delayed", "flash:0:1=delayed:3500", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::DelayedAnswer,
     "delayed:3500"},
    {"DelayedRefusal", "flash:0:1=delayed:3500:0x42", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::DelayedAnswer,
     "delayed:3500:0x42"},
    {"NoiseDefault", "flash:0:1=noise", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::Noise, "noise:00"},
    {"NoiseRun", "flash:0:1=noise:000000", blcCmdWriteFlash, {0, 0}, {1, 1}, FaultKind::Noise, "noise:000000"},
    {"NoiseLate", "eeprom:1:2=noise:fe:3150", blcCmdWriteEeprom, {1, 1}, {2, 2}, FaultKind::Noise, "noise:FE:3150"},
    {"Vanish", "rbf:2:1=vanish", blcCmdWriteFlashRbf, {2, 2}, {1, 1}, FaultKind::Vanish, "vanish"},
    {"HexCode", "0x90:65535:1=no-answer", blcCmdWriteFlashRbf, {65535, 65535}, {1, 1}, FaultKind::NoAnswer,
     "no-answer"},
};

// GoogleTest finds this by argument-dependent lookup and shows the spec in failures instead of the
// struct's raw bytes.
void PrintTo(const GoodFault& c, std::ostream* os) { *os << c.Text; }

class FaultSpec : public ::testing::TestWithParam<GoodFault> {};

TEST_P(FaultSpec, Parses) {
  const GoodFault& c = GetParam();
  const Fault fault = ParseFault(c.Text);
  EXPECT_EQ(fault.Code, c.Code);
  EXPECT_EQ(fault.Pages.First, c.Pages.First);
  EXPECT_EQ(fault.Pages.Last, c.Pages.Last);
  EXPECT_EQ(fault.Attempts.First, c.Attempts.First);
  EXPECT_EQ(fault.Attempts.Last, c.Attempts.Last);
  EXPECT_EQ(fault.Kind, c.Kind);
  // The kind's argument, such as a delay, a length or noise bytes, is not compared as a field
  // above. This text is what catches a wrong one.
  EXPECT_EQ(FaultKindText(fault), c.KindText);
  // What the record shows reads back as the same fault.
  const Fault again = ParseFault("flash:0:1=" + FaultKindText(fault));
  // The text carries no region, page or attempt, so a fixed prefix supplies them and only the text
  // is compared. For example, noise:fe:3150 became noise:FE:3150, which must now come back
  // unchanged.
  EXPECT_EQ(FaultKindText(again), c.KindText);
}

INSTANTIATE_TEST_SUITE_P(FaultPlan, FaultSpec, ::testing::ValuesIn(kGoodFaults),
                         [](const auto& info) { return std::string(info.param.Name); });

struct BadFault {
  const char* Name;
  const char* Text;
  const char* Message;  // part of the error's text
};

// Several rows sit just past a limit: page 65536, attempt 0, code 0x100, length 7. The range 5-3
// has valid numbers in the wrong order, and noise:0 is half a byte. A changed limit in the parser
// needs its row and message changed too.
const BadFault kBadFaults[] = {
    {"Empty", "", "expected REGION:PAGE:ATTEMPT=KIND"},
    {"NoKind", "flash:0:1", "expected REGION:PAGE:ATTEMPT=KIND"},
    {"NoAttempt", "flash:0=no-answer", "expected REGION:PAGE:ATTEMPT before '='"},
    {"TooManyFields", "flash:0:1:2=no-answer", "expected REGION:PAGE:ATTEMPT before '='"},
    {"UnknownRegion", "ram:0:1=no-answer", "unknown region \"ram\""},
    {"CodeTooBig", "0x140:0:1=no-answer", "unknown region"},
    {"PageNotANumber", "flash:x:1=no-answer", "page must be"},
    {"PageTooBig", "flash:65536:1=no-answer", "up to 65535"},
    {"PageRangeBackwards", "flash:5-3:1=no-answer", "page must be"},
    {"AttemptZero", "flash:0:0=no-answer", "attempts count from 1"},
    {"AttemptNegative", "flash:0:-1=no-answer", "attempt must be"},
    {"UnknownKind", "flash:0:1=explode", "unknown kind \"explode\""},
    {"ArgumentOnNak", "flash:0:1=nak-page:3", "takes no argument"},
    {"UnknownCodeTooBig", "flash:0:1=unknown:0x100", "code 0x00..0xFF"},
    {"DamagedWhat", "flash:0:1=damaged:middle", "check or start"},
    {"ShortTooLong", "flash:0:1=short:7", "0..6"},
    {"LateNotANumber", "flash:0:1=late:soon", "delay in ms"},
    {"ArgumentOnVanish", "flash:0:1=vanish:now", "vanish takes no argument"},
    {"DelayedWithoutDelay", "flash:0:1=delayed", "delayed takes a delay in ms"},
    {"DelayedCodeTooBig", "flash:0:1=delayed:100:0x100", "answer code 0x00..0xFF"},
    {"NoiseOddDigits", "flash:0:1=noise:0", "1 to 16 bytes in hex"},
    {"NoiseNotHex", "flash:0:1=noise:zz", "1 to 16 bytes in hex"},
    {"NoiseTooLong", "flash:0:1=noise:000000000000000000000000000000000000", "1 to 16 bytes in hex"},
    {"NoiseDelayNotANumber", "flash:0:1=noise:00:soon", "delay in ms"},
};

void PrintTo(const BadFault& c, std::ostream* os) { *os << c.Text; }

class BadFaultSpec : public ::testing::TestWithParam<BadFault> {};

TEST_P(BadFaultSpec, IsRefusedWithTheReason) {
  const BadFault& c = GetParam();
  try {
    // Only std::invalid_argument counts as a refusal. A std::out_of_range from a number conversion
    // would pass the handler below and fail the test. FAIL() returns from the test body, so an
    // accepted spec is reported as well.
    ParseFault(c.Text);
    FAIL() << "accepted " << c.Text;
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("\"") + c.Text + "\""), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(FaultPlan, BadFaultSpec, ::testing::ValuesIn(kBadFaults),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vireo::devsim
