#include "devsim/DeviceModel.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/devsim/DevsimTestBytes.h"

namespace vireo::devsim {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::PageData;
using testing::PageWrite;
using testing::Request;
using testing::ToHex;

// The speed for tests in which it does not matter. Unless EmulateLineTime is set, an answer is due
// at the time of the Feed() that completes its request, whatever the speed.
constexpr std::uint32_t kBaud = 115200;

// ---------------------------------------------------------------------------
// One request on a fresh device: its answer and how it is recorded.

struct FrameCase {
  // Also becomes the test's name through the generator lambda, so it must be unique in its table
  // and hold only letters, digits and underscores.
  const char* Name;
  Bytes Input;
  // The last byte of a frame is the low byte of the sum of bytes 1 to 5: in FF 45 05 00 00 00 4A,
  // 0x45 + 0x05 = 0x4A. The start byte is not part of it.
  const char* Answer;  // hex, "" for no answer
  Outcome Result;
};

// GoogleTest finds this overload by the type's namespace and shows the name on a failure; without
// it the struct would be dumped as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.Name; }

// The font frame shows the layout: 06 2E is page 0x062E = 1582, high byte first. 264 bytes of 0xFF
// add up to 67320 = 0x106F8, whose low 16 bits are the 06 F8 that follows. The check byte comes
// from 40 + 06 + 2E + 06 + F8 = 0x172, cut to 72.
std::vector<FrameCase> FrameCases() {
  Bytes badSum = PageWrite(blcCmdWriteFlash, 0, PageData(128, 1));
  // Index 10 is the fourth data byte, as the header takes indexes 0 to 6. The header stays valid,
  // so the device reads the whole page and refuses it with 42 instead of staying silent.
  badSum[10] ^= 0x01;  // a page byte changed after the sum was taken
  Bytes versionBadCheck = Request(blcCmdVersion);
  // Byte 6 is the check byte. A frame that fails here gets no answer at all, unlike a page whose
  // data sum is wrong.
  versionBadCheck[6] = 0x46;
  Bytes versionBadStart = Request(blcCmdVersion);
  versionBadStart[0] = 0x00;
  return {
      {"VersionRequest", Request(blcCmdVersion), "FF 45 05 00 00 00 4A", Outcome::Version},
      {"FlashPage", PageWrite(blcCmdWriteFlash, 0, PageData(128, 1)), "FF 41 00 00 00 00 41", Outcome::Accepted},
      {"EepromPage", PageWrite(blcCmdWriteEeprom, 0, PageData(16, 1)), "FF 41 00 00 00 00 41", Outcome::Accepted},
      {"FlashRbfPage", PageWrite(blcCmdWriteFlashRbf, 0, PageData(256, 1)), "FF 41 00 00 00 00 41",
       Outcome::Accepted},
      // The font page of the frame's worked example: 264 bytes of 0xFF.
      {"FontPage", Concat(Hex("FF 40 06 2E 06 F8 72"), Bytes(264, 0xFF)), "FF 41 00 00 00 00 41", Outcome::Accepted},
      {"PageWithWrongDataSum", badSum, "FF 42 00 00 00 00 42", Outcome::NakChecksum},
      {"WrongCheckByte", versionBadCheck, "", Outcome::BadFrame},
      {"WrongStartByte", versionBadStart, "", Outcome::BadFrame},
      {"UnknownRequestCode", Request(0x50), "", Outcome::UnknownRequest},
      {"Restart", Request(blcCmdRestart), "", Outcome::Restart},
  };
}

class FrameAnswer : public ::testing::TestWithParam<FrameCase> {};

// Each case gets a new model with default options, and even input that draws no answer must leave
// exactly one record.
TEST_P(FrameAnswer, AnswersAsTheDevice) {
  const FrameCase& c = GetParam();
  DeviceModel model({});
  model.Feed(c.Input, 0, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(0)), c.Answer);
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it is
  // empty.
  ASSERT_EQ(model.Record().Requests.size(), 1u);
  const RecordedRequest& request = model.Record().Requests[0];
  EXPECT_EQ(request.Result, c.Result);
  EXPECT_EQ(ToHex(request.Answer), c.Answer);
  EXPECT_EQ(request.Speed, kBaud);
  // Frame holds just the seven header bytes. Page data is recorded apart from it, in Data.
  EXPECT_EQ(ToHex(request.Frame), ToHex(Bytes(c.Input.begin(), c.Input.begin() + 7)));
}

INSTANTIATE_TEST_SUITE_P(DeviceModel, FrameAnswer, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// The version travels in the first byte after the command, so the check byte moves with it: 0x45 +
// 0x03 = 0x48.
TEST(DeviceModel, ReportsTheConfiguredProtocolVersion) {
  DeviceOptions options;
  options.ProtocolVersion = 3;
  DeviceModel model(options);
  model.Feed(Request(blcCmdVersion), 0, 9600);
  EXPECT_EQ(ToHex(model.TakeDue(0)), "FF 45 03 00 00 00 48");
}

// A page request is read by the size configured for its command code. EEPROM pages are 16 bytes by
// default; if the option were ignored, the second half of the first page would be taken for a
// header and the rest of the stream would be lost.
TEST(DeviceModel, ReadsExactlyThePageSizeOfTheWriteCode) {
  DeviceOptions options;
  options.PageSize[blcCmdWriteEeprom] = 32;
  DeviceModel model(options);
  // Two pages and a version request back to back: each page must end exactly
  // where the next frame begins.
  model.Feed(Concat(Concat(PageWrite(blcCmdWriteEeprom, 0, PageData(32, 1)), PageWrite(blcCmdWriteEeprom, 1, PageData(32, 2))),
                    Request(blcCmdVersion)),
             0, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(0)), "FF 41 00 00 00 00 41 FF 41 00 00 00 00 41 FF 45 05 00 00 00 4A");
  const RegionImage* eeprom = model.Record().LastRegion(blcCmdWriteEeprom);
  // LastRegion() gives null when no page of that code was stored, so the test must stop here
  // before it uses the pointer.
  ASSERT_NE(eeprom, nullptr);
  EXPECT_EQ(eeprom->PageSize, 32u);
  EXPECT_EQ(eeprom->Bytes, Concat(PageData(32, 1), PageData(32, 2)));
}

// The speed belongs to the Feed() call, so a tool that changes speed in the middle of a session
// shows up request by request.
TEST(DeviceModel, RecordsTheSpeedInForceAtEachRequest) {
  DeviceModel model({});
  model.Feed(Request(blcCmdVersion), 0, 9600);
  model.Feed(PageWrite(blcCmdWriteFlash, 0, PageData(128, 0)), 10, 115200);
  model.Feed(Request(blcCmdRestart), 20, 115200);
  const auto& requests = model.Record().Requests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Speed, 9600u);
  EXPECT_EQ(requests[1].Speed, 115200u);
  EXPECT_EQ(requests[2].Speed, 115200u);
}

TEST(DeviceModel, RefusesOptionsItCannotServe) {
  // Starts from the defaults and applies a single change, so a throw can only come from that
  // change.
  const auto with = [](auto change) {
    DeviceOptions options;
    change(options);
    return options;
  };
  EXPECT_THROW(DeviceModel(with([](DeviceOptions& o) { o.PageSize[blcCmdWriteFlash] = 0; })), std::invalid_argument);
  // One above the limit is refused, while the last check of this test takes kMaxPageSize itself.
  EXPECT_THROW(DeviceModel(with([](DeviceOptions& o) { o.PageSize[blcCmdWriteEeprom] = kMaxPageSize + 1; })),
               std::invalid_argument);
  // A version request carries no page data, so giving it a page size is an error even though 16
  // would be a fine size for a page write.
  EXPECT_THROW(DeviceModel(with([](DeviceOptions& o) { o.PageSize[blcCmdVersion] = 16; })), std::invalid_argument);
  EXPECT_THROW(DeviceModel(with([](DeviceOptions& o) { o.FontPageSize = 0; })), std::invalid_argument);
  EXPECT_THROW(DeviceModel(with([](DeviceOptions& o) { o.IdleGapMs = 0; })), std::invalid_argument);
  EXPECT_NO_THROW(DeviceModel(with([](DeviceOptions& o) { o.PageSize[0x70] = kMaxPageSize; })));
}

// ---------------------------------------------------------------------------
// Page numbers: which sequences a region accepts.

struct PageStep {
  std::uint8_t Code;
  // Not used for version and restart steps, which carry no page number.
  std::uint16_t Page;
  Outcome Result;
};

struct PageSequenceCase {
  const char* Name;
  std::vector<PageStep> Steps;
  // The code is in hex and the numbers are decimal: "40@1582+2" is code 0x40 with pages 1582 and
  // 1583. Runs are parted by a space and stand in the order they were opened.
  const char* Runs;  // the record's regions as "code@first+pages"
};

void PrintTo(const PageSequenceCase& c, std::ostream* os) { *os << c.Name; }

// Turns the regions into one string, so that a whole case is compared at once and a failure shows
// the complete list of runs. No regions gives an empty string.
std::string RunsOf(const Record& record) {
  std::string text;
  for (const auto& region : record.Regions) {
    if (!text.empty()) text += ' ';
    text += ToHex({region.Code}) + "@" + std::to_string(region.FirstPage) + "+" + std::to_string(region.Pages);
  }
  return text;
}

constexpr std::uint8_t F = blcCmdWriteFlash;
constexpr std::uint8_t E = blcCmdWriteEeprom;
constexpr std::uint8_t V = blcCmdVersion;
constexpr std::uint8_t R = blcCmdRestart;

class PageSequence : public ::testing::TestWithParam<PageSequenceCase> {};

// Plays the steps into one device, then compares the outcomes step by step and the stored runs as
// a whole. The second check matters because both a continued run and a new one report Accepted.
TEST_P(PageSequence, AcceptsAndRefusesPageNumbers) {
  const PageSequenceCase& c = GetParam();
  DeviceOptions options;
  // Without this the restart step would end the session and the steps after it would be ignored.
  options.StayAfterRestart = true;
  DeviceModel model(options);
  // One millisecond per step keeps the whole sequence far below the idle gap, so silence plays no
  // part in the outcomes.
  std::uint64_t now = 0;
  for (const PageStep& step : c.Steps) {
    if (step.Code == V || step.Code == R) {
      model.Feed(Request(step.Code), now++, kBaud);
      continue;
    }
    // Flash pages from 1582 up belong to the font area and carry 264 bytes; other pages take the
    // size set for their code. So F 1582 sends 264 bytes, F 9 sends 128 and E 7 sends 16. A wrong
    // length here would shift every later frame.
    const std::uint32_t size = step.Code == F && step.Page >= 1582 ? 264 : options.PageSize.at(step.Code);
    model.Feed(PageWrite(step.Code, step.Page, PageData(size, step.Page)), now++, kBaud);
  }
  const auto& requests = model.Record().Requests;
  // Each step is one request and must give one record; the loop below relies on both lists having
  // the same length.
  ASSERT_EQ(requests.size(), c.Steps.size());
  for (std::size_t i = 0; i < c.Steps.size(); ++i)
    EXPECT_EQ(OutcomeName(requests[i].Result), std::string(OutcomeName(c.Steps[i].Result))) << "step " << i;
  EXPECT_EQ(RunsOf(model.Record()), c.Runs);
}

// After page n a run takes n + 1, or n again as a resend. Page 0, the run's own first page and
// 1582 after firmware pages open a new run; other numbers get NakPage and leave the expected page
// as it was, so 0, 2, 1 ends as "40@0+2". Being a resend comes first: 0, 0 stays one run. So does
// being the next page: after 65535 the 16-bit number wraps to 0, which continues the run.
const PageSequenceCase kPageSequences[] = {
    {"FromZeroInOrder", {{F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {F, 2, Outcome::Accepted}}, "40@0+3"},
    {"ResendAfterLostAnswer",
     {{F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {F, 1, Outcome::Resent}, {F, 2, Outcome::Accepted}},
     "40@0+3"},
    {"FirstPageResent", {{F, 0, Outcome::Accepted}, {F, 0, Outcome::Resent}}, "40@0+1"},
    {"SkippedPage", {{F, 0, Outcome::Accepted}, {F, 2, Outcome::NakPage}, {F, 1, Outcome::Accepted}}, "40@0+2"},
    {"PageBeforeTheLast",
     {{F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {F, 2, Outcome::Accepted}, {F, 1, Outcome::NakPage}},
     "40@0+3"},
    {"RunStartsAtAnyPage", {{E, 7, Outcome::Accepted}, {E, 8, Outcome::Accepted}}, "80@7+2"},
    {"FontArea", {{F, 1582, Outcome::Accepted}, {F, 1583, Outcome::Accepted}}, "40@1582+2"},
    {"PageZeroStartsOver",
     {{F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}},
     "40@0+2 40@0+2"},
    {"RunsOwnFirstPageStartsOver",
     {{E, 7, Outcome::Accepted}, {E, 8, Outcome::Accepted}, {E, 7, Outcome::Accepted}}, "80@7+2 80@7+1"},
    {"FontsAfterFirmwareFlash",
     {{F, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {F, 1582, Outcome::Accepted}}, "40@0+2 40@1582+1"},
    {"FontsAgain", {{F, 1582, Outcome::Accepted}, {F, 1583, Outcome::Accepted}, {F, 1582, Outcome::Accepted}},
     "40@1582+2 40@1582+1"},
    {"RegionsKeepTheirOwnRuns",
     {{F, 0, Outcome::Accepted}, {E, 0, Outcome::Accepted}, {F, 1, Outcome::Accepted}, {E, 1, Outcome::Accepted}},
     "40@0+2 80@0+2"},
    {"VersionRequestEndsRuns",
     {{F, 5, Outcome::Accepted}, {V, 0, Outcome::Version}, {F, 9, Outcome::Accepted}}, "40@5+1 40@9+1"},
    {"RestartEndsRuns", {{F, 5, Outcome::Accepted}, {R, 0, Outcome::Restart}, {F, 9, Outcome::Accepted}},
     "40@5+1 40@9+1"},
    {"NumbersWrapAt65536", {{E, 65535, Outcome::Accepted}, {E, 0, Outcome::Accepted}}, "80@65535+2"},
};

INSTANTIATE_TEST_SUITE_P(DeviceModel, PageSequence, ::testing::ValuesIn(kPageSequences),
                         [](const auto& info) { return std::string(info.param.Name); });

// A resend replaces the bytes of its page and adds no page, so four requests leave three pages and
// the run goes on with 1584.
TEST(DeviceModel, StoresPagesAtTheirPlaceAndAResendOverTheFirstCopy) {
  DeviceModel model({});
  model.Feed(PageWrite(F, 1582, PageData(264, 1)), 0, 9600);
  model.Feed(PageWrite(F, 1583, PageData(264, 2)), 1, 9600);
  model.Feed(PageWrite(F, 1583, PageData(264, 3)), 2, 9600);  // resent, with other bytes
  model.Feed(PageWrite(F, 1584, PageData(264, 4)), 3, 9600);
  const RegionImage* fonts = model.Record().LastRegion(F);
  ASSERT_NE(fonts, nullptr);
  EXPECT_EQ(fonts->FirstPage, 1582);
  EXPECT_EQ(fonts->PageSize, 264u);
  EXPECT_EQ(fonts->Pages, 3u);
  // The pattern made with 2 is gone: its place holds the bytes of the resend, made with 3.
  EXPECT_EQ(fonts->Bytes, Concat(Concat(PageData(264, 1), PageData(264, 3)), PageData(264, 4)));
}

// Covers both kinds of refusal, a wrong data sum (42) and a wrong page number (43). Neither may
// add to the region nor move the expected page.
TEST(DeviceModel, RefusedPagesAreNotStored) {
  DeviceModel model({});
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 0, kBaud);
  Bytes bad = PageWrite(F, 1, PageData(128, 2));
  // Index 7 is the first data byte, so the header still checks out and only the data sum fails.
  bad[7] ^= 0xFF;
  model.Feed(bad, 1, kBaud);
  // Page 1 was refused just before, so 1 is still the page expected and 3 is out of order.
  model.Feed(PageWrite(F, 3, PageData(128, 3)), 2, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(2)), "FF 41 00 00 00 00 41 FF 42 00 00 00 00 42 FF 43 00 00 00 00 43");
  EXPECT_EQ(model.Record().LastRegion(F)->Bytes, PageData(128, 1));
}

// ---------------------------------------------------------------------------
// Resynchronisation after a damaged or unknown request, and requests that stop
// midway.

TEST(DeviceModel, DiscardsEverythingAfterADamagedFrameUntilTheLineIsQuiet) {
  DeviceModel model({});  // IdleGapMs 200
  Bytes damaged = PageWrite(F, 0, PageData(128, 1));
  // Spoils the header's own check byte. The device then has no valid command to take a page length
  // from, so the 128 data bytes behind it count as noise.
  damaged[6] ^= 0x01;
  model.Feed(damaged, 1000, kBaud);
  // Still within the gap: even a good request is part of the discarded stream.
  model.Feed(Request(V), 1150, kBaud);
  EXPECT_TRUE(model.TakeDue(1150).empty());
  // Every byte that arrives restarts the gap, so it runs from the last Feed(): 1150 + 200 = 1350,
  // not 1000 + 200.
  EXPECT_EQ(model.NextWakeMs(), std::optional<std::uint64_t>(1350));
  // Quiet from 1150 to 1350: the tool's resend is read as a frame again.
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1350, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(1350)), "FF 41 00 00 00 00 41");

  const auto& requests = model.Record().Requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Result, Outcome::BadFrame);
  // The 128 data bytes of the damaged page and the 7 of the version request. The bad header itself
  // is kept in Frame and not counted.
  EXPECT_EQ(requests[0].Discarded, 128u + 7u);
  EXPECT_EQ(requests[1].Result, Outcome::Accepted);
}

// Checks the edge of the gap when Tick() finds it. An unknown code starts the same discarding as a
// damaged frame.
TEST(DeviceModel, AQuietLineFoundByTickEndsTheResync) {
  DeviceModel model({});
  model.Feed(Request(0x50), 0, kBaud);
  model.Feed(Hex("01 02 03"), 50, kBaud);
  // The last byte came at 50, so the gap would be full at 250; this tick is one millisecond early
  // and must change nothing.
  model.Tick(249);
  model.Feed(Request(V), 249, kBaud);  // 199 ms after the last byte: still discarded
  // The discarded request at 249 restarted the gap, which is full at exactly 449.
  model.Tick(449);
  model.Feed(Request(V), 460, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(460)), "FF 45 05 00 00 00 4A");
  // The three stray bytes and the version request sent at 249. The request at 460 is read as a
  // frame and adds nothing.
  EXPECT_EQ(model.Record().Requests[0].Discarded, 3u + 7u);
}

// If the three old bytes were kept, the first four of the next request would complete them into a
// wrong frame. The gap drops them, but they remain visible as an Incomplete record with a short
// Frame and no answer.
TEST(DeviceModel, DropsAFrameThatStopsMidway) {
  DeviceModel model({});
  model.Feed(Hex("FF 45 00"), 0, 9600);
  model.Tick(200);
  model.Feed(Request(V), 300, 9600);
  EXPECT_EQ(ToHex(model.TakeDue(300)), "FF 45 05 00 00 00 4A");
  const auto& requests = model.Record().Requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Result, Outcome::Incomplete);
  EXPECT_EQ(ToHex(requests[0].Frame), "FF 45 00");
  EXPECT_TRUE(requests[0].Answer.empty());
}

TEST(DeviceModel, DropsAPageThatStopsMidwayAndTakesTheResend) {
  DeviceModel model({});
  const Bytes whole = PageWrite(F, 0, PageData(128, 1));
  // 50 bytes are the 7 of the header and 43 of data, which is the Data size expected below.
  model.Feed(Bytes(whole.begin(), whole.begin() + 50), 0, kBaud);
  // No Tick() comes in between: Feed() itself must notice that 500 ms have passed before it reads
  // the new bytes.
  model.Feed(whole, 500, kBaud);  // the gap before it ended the first attempt
  EXPECT_EQ(ToHex(model.TakeDue(500)), "FF 41 00 00 00 00 41");
  const auto& requests = model.Record().Requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Result, Outcome::Incomplete);
  EXPECT_EQ(requests[0].Data.size(), 43u);
  EXPECT_EQ(requests[1].Result, Outcome::Accepted);
  // The attempt cut short counts as attempt 1, because its header had already named the page.
  EXPECT_EQ(requests[1].Attempt, 2u);
}

// ---------------------------------------------------------------------------
// Faults: what goes on the line, and whether the page is kept.

struct FaultCase {
  const char* Name;
  // Reads region:pages:attempts=kind, with the kind's own values after it.
  // "flash:0:1=delayed:5:0x42" hits the first attempt at flash page 0 and answers with code 42
  // after 5 ms. Pages and attempts may also be ranges such as 0-1, and attempts may be *.
  const char* FaultText;
  // Only what is due at time 0, so it is empty for late and delayed answers as well as for lost
  // ones.
  const char* Answer;
  Outcome Result;
  // Also decides the resend's outcome: a page already kept makes it Resent, a refused one makes it
  // Accepted.
  bool Stored;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }

// Faults that only spoil, shorten, delay or drop the answer leave the page stored. Those that
// answer with another code refuse the page, even when that answer comes late.
const FaultCase kFaultCases[] = {
    {"NoAnswer", "flash:0:1=no-answer", "", Outcome::Accepted, true},
    {"NakChecksum", "flash:0:1=nak-checksum", "FF 42 00 00 00 00 42", Outcome::NakChecksum, false},
    {"NakPage", "flash:0:1=nak-page", "FF 43 00 00 00 00 43", Outcome::NakPage, false},
    {"UnknownCode", "flash:0:1=unknown", "FF 7A 00 00 00 00 7A", Outcome::Refused, false},
    {"VersionCodeForAPage", "flash:0:1=unknown:0x45", "FF 45 00 00 00 00 45", Outcome::Refused, false},
    {"DamagedCheckByte", "flash:0:1=damaged", "FF 41 00 00 00 00 42", Outcome::Accepted, true},
    {"DamagedStartByte", "flash:0:1=damaged:start", "00 41 00 00 00 00 41", Outcome::Accepted, true},
    {"ShortFrame", "flash:0:1=short", "FF 41 00", Outcome::Accepted, true},
    {"NothingButAShortFrame", "flash:0:1=short:0", "", Outcome::Accepted, true},
    {"LateAnswerHeld", "flash:0:1=late", "", Outcome::Accepted, true},
    {"DelayedAnswer", "flash:0:1=delayed:5", "", Outcome::Accepted, true},
    {"LateRefusal", "flash:0:1=delayed:5:0x42", "", Outcome::NakChecksum, false},
    {"LateUnknownCode", "flash:0:1=delayed:5:0x7A", "", Outcome::Refused, false},
    {"NoiseBeforeTheAnswer", "flash:0:1=noise:FE", "FE FF 41 00 00 00 00 41", Outcome::Accepted, true},
};

class PageFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PageFault, SpoilsTheFirstAttemptOnlyAndTheResendGetsThrough) {
  const FaultCase& c = GetParam();
  DeviceOptions options;
  options.Faults.push_back(ParseFault(c.FaultText));
  DeviceModel model(options);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 0, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(0)), c.Answer);
  // Taken as a copy, since the next Feed() adds a record and could move the ones already in the
  // list.
  const RecordedRequest first = model.Record().Requests.at(0);
  EXPECT_EQ(OutcomeName(first.Result), std::string(OutcomeName(c.Result)));
  EXPECT_FALSE(first.Fault.empty());
  EXPECT_EQ(model.Record().LastRegion(F) != nullptr, c.Stored);

  // The tool sends the page again: attempt 2 has no fault.
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1, kBaud);
  const RecordedRequest& second = model.Record().Requests.at(1);
  EXPECT_EQ(second.Attempt, 2u);
  EXPECT_TRUE(second.Fault.empty());
  // The device cannot know that its answer was lost, so a stored page that comes again is a repeat
  // of the last one.
  EXPECT_EQ(second.Result, c.Stored ? Outcome::Resent : Outcome::Accepted);
  const Fault fault = ParseFault(c.FaultText);
  if (fault.Kind == FaultKind::DelayedAnswer) {
    // Due 5 ms after the first: the resend's answer waits behind it.
    EXPECT_TRUE(model.TakeDue(4).empty());
    BootFrame late;
    // A fault without its own code delays the normal acknowledgement. The check sum is set after
    // the command because it covers it.
    late.SetCommand(fault.OwnCode ? fault.AnswerCode : static_cast<std::uint8_t>(blcAckPage));
    late.SetCheckSum();
    EXPECT_EQ(ToHex(model.TakeDue(5)), ToHex(std::vector<std::uint8_t>(late.Bytes.begin(), late.Bytes.end())) +
                                           " FF 41 00 00 00 00 41");
  } else {
    // A late answer without a time is let go by the next request, so it comes out ahead of the
    // resend's own. For the other kinds only the resend's answer is left.
    const std::string late = fault.Kind == FaultKind::LateAnswer ? "FF 41 00 00 00 00 41 " : "";
    EXPECT_EQ(ToHex(model.TakeDue(1)), late + "FF 41 00 00 00 00 41");
  }
  // Holds for every case: the page was either stored and then overwritten, or first stored by the
  // resend.
  EXPECT_EQ(model.Record().LastRegion(F)->Pages, 1u);
}

INSTANTIATE_TEST_SUITE_P(DeviceModel, PageFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// With a time given, a late answer is due at whichever comes first, its delay or the next request.
// Page 1's answer would wait until 2500, but the request at 2100 releases it.
TEST(DeviceModel, LateAnswerWithADelayIsDueAfterItUnlessARequestComesFirst) {
  DeviceOptions options;
  options.Faults.push_back(ParseFault("flash:0-1:1=late:500"));
  DeviceModel model(options);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1000, kBaud);
  EXPECT_EQ(model.NextWakeMs(), std::optional<std::uint64_t>(1500));
  EXPECT_TRUE(model.TakeDue(1499).empty());
  EXPECT_EQ(ToHex(model.TakeDue(1500)), "FF 41 00 00 00 00 41");

  model.Feed(PageWrite(F, 1, PageData(128, 2)), 2000, kBaud);
  model.Feed(PageWrite(F, 2, PageData(128, 3)), 2100, kBaud);
  // Page 1's answer was still held when page 2 arrived: both go out now, in order.
  EXPECT_EQ(ToHex(model.TakeDue(2100)), "FF 41 00 00 00 00 41 FF 41 00 00 00 00 41");
}

TEST(DeviceModel, DelayedAnswerKeepsItsTimeWhateverComesMeanwhile) {
  DeviceOptions options;
  // Two zero bytes go ahead of the answer, and both are held for 500 ms. Unlike a late answer,
  // this one is not released by the next request.
  options.Faults.push_back(ParseFault("flash:0:1=noise:0000:500"));
  DeviceModel model(options);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1000, kBaud);
  model.Feed(PageWrite(F, 1, PageData(128, 2)), 1100, kBaud);
  // Not sent when the next request comes, and the next answer waits behind it.
  EXPECT_TRUE(model.TakeDue(1499).empty());
  EXPECT_EQ(ToHex(model.TakeDue(1500)), "00 00 FF 41 00 00 00 00 41 FF 41 00 00 00 00 41");
}

TEST(DeviceModel, WriteTimeDelaysEveryPageAnswerAfterItsLineTime) {
  DeviceOptions options;
  options.EmulateLineTime = true;
  options.WriteTimeMs = 20;
  DeviceModel model(options);
  // 7 + 128 bytes in and 7 out at 115200 baud: 12.33 ms of line time, then 20 ms of writing.
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1000, 115200);
  EXPECT_TRUE(model.TakeDue(1032.3).empty());
  EXPECT_EQ(ToHex(model.TakeDue(1032.4)), "FF 41 00 00 00 00 41");
  // The version request stores nothing: its answer takes the line time only.
  model.Feed(Request(V), 2000, 115200);
  EXPECT_EQ(ToHex(model.TakeDue(2002)), "FF 45 05 00 00 00 4A");
}

TEST(DeviceModel, LateAnswerWithoutADelayWaitsForTheNextRequest) {
  DeviceOptions options;
  options.Faults.push_back(ParseFault("flash:0:1=late"));
  DeviceModel model(options);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 0, kBaud);
  // There is no time to wake up for, as only another request can release this answer.
  EXPECT_FALSE(model.NextWakeMs().has_value());
  EXPECT_TRUE(model.TakeDue(1'000'000).empty());
  model.Feed(Request(V), 1'000'000, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(1'000'000)), "FF 41 00 00 00 00 41 FF 45 05 00 00 00 4A");
}

// Attempts are counted per page and the fault list is searched from the front. Both of the first
// two faults match attempt 1 at page 0, and no-answer wins because it was added first; attempt 2
// matches only nak-checksum.
TEST(DeviceModel, FaultsHitTheirAttemptsAndTheFirstMatchWins) {
  DeviceOptions options;
  options.Faults.push_back(ParseFault("flash:0:1=no-answer"));
  options.Faults.push_back(ParseFault("flash:0:1-2=nak-checksum"));
  options.Faults.push_back(ParseFault("flash:1:*=unknown:0x7A"));
  DeviceModel model(options);
  for (int i = 0; i < 3; ++i) model.Feed(PageWrite(F, 0, PageData(128, 1)), i, kBaud);
  // The * range has no end, so page 1 is refused all five times.
  for (int i = 0; i < 5; ++i) model.Feed(PageWrite(F, 1, PageData(128, 2)), 10 + i, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(100)),
            "FF 42 00 00 00 00 42 FF 41 00 00 00 00 41 "  // page 0: lost, refused, resent
            "FF 7A 00 00 00 00 7A FF 7A 00 00 00 00 7A FF 7A 00 00 00 00 7A FF 7A 00 00 00 00 7A "
            "FF 7A 00 00 00 00 7A");
  const auto& requests = model.Record().Requests;
  EXPECT_EQ(requests[0].Fault, "no-answer");
  EXPECT_EQ(requests[1].Fault, "nak-checksum");
  // The lost answer of attempt 1 had still stored the page. The forced refusal of attempt 2 did
  // not undo that, so attempt 3 is a resend.
  EXPECT_EQ(requests[2].Result, Outcome::Resent);
  // Indexes 0 to 2 are page 0 and 3 to 7 are page 1, so index 7 is page 1's fifth attempt.
  EXPECT_EQ(requests[7].Attempt, 5u);
}

// Version requests have no page, so their faults name page 0, and their attempts are counted
// across the session. The second answer has its check byte one too high, 4B for 4A; the third is
// normal.
TEST(DeviceModel, VersionRequestsTakeFaultsToo) {
  DeviceOptions options;
  options.Faults.push_back(ParseFault("version:0:1=unknown:0x41"));
  options.Faults.push_back(ParseFault("version:0:2=damaged"));
  DeviceModel model(options);
  model.Feed(Request(V), 0, 9600);
  model.Feed(Request(V), 1, 9600);
  model.Feed(Request(V), 2, 9600);
  EXPECT_EQ(ToHex(model.TakeDue(2)), "FF 41 00 00 00 00 41 FF 45 05 00 00 00 4B FF 45 05 00 00 00 4A");
}

// The device's own refusal and the fault both apply: the 42 answer to the bad data is formed first
// and then cut to two bytes, and the record keeps the refusal as the result.
TEST(DeviceModel, GenuineRefusalStillSuffersALineFault) {
  DeviceOptions options;
  options.Faults.push_back(ParseFault("flash:0:1=short:2"));
  DeviceModel model(options);
  Bytes bad = PageWrite(F, 0, PageData(128, 1));
  bad[20] ^= 0x10;
  model.Feed(bad, 0, kBaud);
  EXPECT_EQ(ToHex(model.TakeDue(0)), "FF 42");
  EXPECT_EQ(model.Record().Requests[0].Result, Outcome::NakChecksum);
}

// A vanish fault: the request is taken in whole and recorded, then the device
// is gone. Nothing answers it, the page is not stored, the answer of the
// request before still went out, and whatever follows on the line is ignored.
struct VanishCase {
  const char* Name;
  const char* FaultText;
  // Its length matters too: more than seven bytes means a page, from which the test works out how
  // many pages must be stored.
  Bytes Before;     // a request served normally
  Bytes Vanishing;  // the request the fault hits
  const char* AnswerBefore;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.Name; }

// The version case is hit on attempt 2 because the request sent before it is attempt 1 of the same
// kind.
const VanishCase kVanishCases[] = {
    {"Page", "flash:1:1=vanish", PageWrite(F, 0, PageData(128, 1)), PageWrite(F, 1, PageData(128, 2)), "FF 41 00 00 00 00 41"},
    {"Version", "version:0:2=vanish", Request(V), Request(V), "FF 45 05 00 00 00 4A"},
};

class Vanish : public ::testing::TestWithParam<VanishCase> {};

TEST_P(Vanish, TakesTheRequestInAndThenNothingMore) {
  const VanishCase& c = GetParam();
  DeviceOptions options;
  options.Faults.push_back(ParseFault(c.FaultText));
  DeviceModel model(options);
  model.Feed(c.Before, 0, kBaud);
  // Taking this answer out first means that whatever TakeDue() gives later could only belong to
  // the vanishing request or those after it.
  EXPECT_EQ(ToHex(model.TakeDue(0)), c.AnswerBefore);
  EXPECT_FALSE(model.Vanished());

  // The vanishing request and a resend behind it, in one piece on the line.
  model.Feed(Concat(c.Vanishing, c.Vanishing), 1, kBaud);
  EXPECT_TRUE(model.Vanished());
  EXPECT_TRUE(model.SessionOver());
  // Vanishing ends the session as a restart does, but must not be counted as one.
  EXPECT_EQ(model.Restarts(), 0u);
  EXPECT_TRUE(model.TakeDue(1'000'000).empty());
  model.Feed(Request(V), 2, kBaud);
  EXPECT_TRUE(model.TakeDue(1'000'000).empty());

  const auto& requests = model.Record().Requests;
  // Four requests were fed, yet the resend and the later version request leave no record.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Result, Outcome::Vanished);
  EXPECT_EQ(requests[1].Fault, "vanish");
  EXPECT_TRUE(requests[1].Answer.empty());
  EXPECT_EQ(requests[1].Frame, Bytes(c.Vanishing.begin(), c.Vanishing.begin() + 7));
  EXPECT_EQ(requests[1].Data, Bytes(c.Vanishing.begin() + 7, c.Vanishing.end()));
  const RegionImage* flash = model.Record().LastRegion(F);
  EXPECT_EQ(flash == nullptr ? 0u : flash->Pages, c.Before.size() > 7 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(DeviceModel, Vanish, ::testing::ValuesIn(kVanishCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Sessions, the timed adapter and line time.

TEST(DeviceModel, RestartEndsTheSessionAndLaterInputIsIgnored) {
  DeviceModel model({});
  // Both requests arrive in one piece, so the device has to stop in the middle of the buffer and
  // leave the version request unread.
  model.Feed(Concat(Request(R), Request(V)), 0, kBaud);
  EXPECT_TRUE(model.SessionOver());
  EXPECT_EQ(model.Restarts(), 1u);
  EXPECT_TRUE(model.TakeDue(0).empty());
  EXPECT_EQ(model.Record().Requests.size(), 1u);
}

// A restart clears the attempt counts along with the runs, so a fault bound to attempt 1 strikes
// again in the new session. The record is not cleared and goes on to a fourth request.
TEST(DeviceModel, StayingAfterRestartStartsAFreshSession) {
  DeviceOptions options;
  options.StayAfterRestart = true;
  options.Faults.push_back(ParseFault("flash:0:1=nak-checksum"));
  DeviceModel model(options);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 0, kBaud);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1, kBaud);
  model.Feed(Request(R), 2, kBaud);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 3, kBaud);  // attempt 1 again: refused again
  EXPECT_FALSE(model.SessionOver());
  EXPECT_EQ(ToHex(model.TakeDue(3)), "FF 42 00 00 00 00 42 FF 41 00 00 00 00 41 FF 42 00 00 00 00 42");
  EXPECT_EQ(model.Record().Requests[3].Attempt, 1u);
}

// Requests are judged and stored as usual, but no answer goes on the line, not even a refusal.
TEST(DeviceModel, TimedAdapterPassesNothingBackButTheDeviceStillWorks) {
  DeviceOptions options;
  options.TimedAdapter = true;
  DeviceModel model(options);
  model.Feed(Request(V), 0, 9600);
  model.Feed(PageWrite(F, 0, PageData(128, 1)), 1, kBaud);
  Bytes bad = PageWrite(F, 1, PageData(128, 2));
  bad[8] ^= 0x01;
  model.Feed(bad, 2, kBaud);
  EXPECT_TRUE(model.TakeDue(1'000'000).empty());
  // The answers are dropped, not held back, so nothing stays queued that a later request could
  // release.
  EXPECT_FALSE(model.HasPendingAnswers());
  const auto& requests = model.Record().Requests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Result, Outcome::Version);
  EXPECT_EQ(requests[1].Result, Outcome::Accepted);
  EXPECT_EQ(requests[2].Result, Outcome::NakChecksum);
  for (const auto& request : requests) EXPECT_TRUE(request.Answer.empty());
  EXPECT_EQ(model.Record().LastRegion(F)->Bytes, PageData(128, 1));
}

struct LineTimeCase {
  const char* Name;
  Bytes Input;
  std::uint32_t Baud;
  double DueAfterMs;  // after the request's first byte
};

void PrintTo(const LineTimeCase& c, std::ostream* os) { *os << c.Name; }

const LineTimeCase kLineTimeCases[] = {
    // (7 + 7) bytes × 10 bits at 9600 baud = 14.58 ms, not rounded to 15.
    {"VersionAt9600", Request(V), 9600, 140.0 / 9.6},
    // (7 + 128 + 7) × 10 / 115200 = 12.33 ms.
    {"FlashPageAt115200", PageWrite(F, 0, PageData(128, 1)), 115200, 1420.0 / 115.2},
    // (7 + 264 + 7) × 10 / 9600 = 289.58 ms.
    {"FontPageAt9600", PageWrite(F, 1582, PageData(264, 1)), 9600, 2780.0 / 9.6},
};

class LineTime : public ::testing::TestWithParam<LineTimeCase> {};

TEST_P(LineTime, AnswerIsDueWhenItsBytesWouldHaveCrossedTheLine) {
  const LineTimeCase& c = GetParam();
  DeviceOptions options;
  options.EmulateLineTime = true;
  DeviceModel model(options);
  model.Feed(c.Input, 5000, c.Baud);
  ASSERT_TRUE(model.NextWakeMs().has_value());
  EXPECT_NEAR(*model.NextWakeMs(), 5000 + c.DueAfterMs, 1e-6);
  // Not a whole millisecond early or late: a hundredth of one counts.
  EXPECT_TRUE(model.TakeDue(5000 + c.DueAfterMs - 0.01).empty());
  EXPECT_EQ(model.TakeDue(5000 + c.DueAfterMs + 1e-6).size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(DeviceModel, LineTime, ::testing::ValuesIn(kLineTimeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DeviceModel, LineTimeCountsFromTheRequestsFirstByte) {
  DeviceOptions options;
  options.EmulateLineTime = true;
  DeviceModel model(options);
  const Bytes page = PageWrite(F, 0, PageData(128, 1));
  model.Feed(Bytes(page.begin(), page.begin() + 7), 100, 115200);
  model.Feed(Bytes(page.begin() + 7, page.end()), 110, 115200);
  ASSERT_TRUE(model.NextWakeMs().has_value());
  EXPECT_NEAR(*model.NextWakeMs(), 100 + 1420.0 / 115.2, 1e-6);
}

}  // namespace
}  // namespace vireo::devsim
