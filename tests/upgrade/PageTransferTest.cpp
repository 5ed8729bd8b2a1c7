#include <gtest/gtest.h>

#include <algorithm>

#include "support/DeviceFixture.h"
#include "upgrade/PageTransfer.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

Lines LinesFrom(const Lines& lines, std::size_t from) { return Lines(lines.begin() + static_cast<long>(from), lines.end()); }

TEST(TransferTimeTest, LineTimeOfAPageAndItsWaits) {
  EXPECT_EQ(TransferTimeMs(264 + 7, 115200) + 3000, 3023u);
  EXPECT_EQ(TransferTimeMs(264 + 14, 115200) + 100, 124u);
  EXPECT_EQ(TransferTimeMs(264 + 7, 9600) + 3000, 3282u);
  EXPECT_EQ(TransferTimeMs(264 + 14, 9600) + 100, 389u);
  EXPECT_EQ(TransferTimeMs(429482 + 14, 9600), 447391u);  // the largest page still fits 32 bits
}

// Transfers that end before the device is involved: the port object is closed.
class PageTransferWithoutDeviceTest : public test::DeviceFixture {};

TEST_F(PageTransferWithoutDeviceTest, PageSizeZeroIsRefusedBeforeAnything) {
  RegionBuffer buffer(Pattern(10));
  EXPECT_FALSE(SendPages(ctx_, RegionKind::Flash, 0, buffer, true, 0));
  EXPECT_TRUE(host_.Lines.empty());
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(host_.ProgressMax, -1);
}

TEST_F(PageTransferWithoutDeviceTest, EmptyBufferSendsNothingAndSucceeds) {
  RegionBuffer buffer;
  EXPECT_TRUE(SendPages(ctx_, RegionKind::FlashRbf, 256, buffer, true, 0));
  EXPECT_EQ(host_.Lines, (Lines{"   The size of the data to be transmitted.: 0.", "   Number of pages to send: 0."}));
  EXPECT_EQ(host_.ProgressMax, 0);
  EXPECT_TRUE(buffer.Empty());
}

TEST_F(PageTransferWithoutDeviceTest, ShortWriteEndsTheTransferWithoutRetry) {
  RegionBuffer buffer(Pattern(300));
  BoardFailure why;
  EXPECT_FALSE(SendPages(ctx_, RegionKind::Flash, 128, buffer, true, 0, &why));
  EXPECT_EQ(host_.Lines, (Lines{"   The size of the data to be transmitted.: 300.", "   Number of pages to send: 3.",
                                "   Sending page: 1/3..."}));
  // No line of its own: the page's line says where it ended.
  EXPECT_EQ(why.Kind, kFailureWrite);
  EXPECT_EQ(why.Page, 0);
  EXPECT_EQ(why.Line, "   Sending page: 1/3...");
  EXPECT_EQ(host_.Trace, (std::vector<std::string>{"Write FirmwareWrite CMD failed"}));
}

TEST_F(PageTransferWithoutDeviceTest, BufferIsExtendedInPlaceToWholePagesWithZeros) {
  RegionBuffer buffer(Bytes(16320, 0xFF));
  SendPages(ctx_, RegionKind::Flash, 264, buffer, true, 1582);
  ASSERT_EQ(buffer.Size(), 16368u);
  EXPECT_EQ(Bytes(buffer.Bytes().begin() + 16320, buffer.Bytes().end()), Bytes(48, 0x00));
  EXPECT_EQ(host_.Lines[0], "   The size of the data to be transmitted.: 16320.");
  EXPECT_EQ(host_.Lines[1], "   Number of pages to send: 62.");

  RegionBuffer whole(Bytes(3 * 16, 0xAB));
  SendPages(ctx_, RegionKind::Eeprom, 16, whole, true, 0);
  EXPECT_EQ(whole.Size(), 48u);
}

class PageTransferTest : public test::DeviceFixture {
 protected:
  void ConnectAt115200() { ASSERT_TRUE(port_.Connect(sim_->SlavePath(), 115200)); }
};

TEST_F(PageTransferTest, EveryPageAcceptedInConfirmedMode) {
  StartDevice();
  ConnectAt115200();
  const Bytes data = Pattern(300);
  RegionBuffer buffer(data);
  EXPECT_TRUE(SendPages(ctx_, RegionKind::Flash, 128, buffer, true, 0));
  EXPECT_EQ(host_.Lines,
            (Lines{"   The size of the data to be transmitted.: 300.", "   Number of pages to send: 3.",
                   "   Sending page: 1/3...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                   "   Sending page: 2/3...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                   "   Sending page: 3/3...", "      Wwaiting for confirmation...", "   Page sent successfully."}));
  EXPECT_EQ(host_.ProgressMax, 3);
  EXPECT_EQ(host_.ProgressPositions, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(host_.MessagesProcessed, 3);

  const devsim::Record record = StopDevice();
  const devsim::RegionImage* image = record.LastRegion(blcCmdWriteFlash);
  ASSERT_NE(image, nullptr);
  Bytes expected = data;
  expected.resize(384, 0x00);
  EXPECT_EQ(image->Bytes, expected);
  ASSERT_EQ(record.Requests.size(), 3u);
  EXPECT_EQ(record.Requests[2].Frame[2], 0x00);
  EXPECT_EQ(record.Requests[2].Frame[3], 0x02);
}

TEST_F(PageTransferTest, FontPagesAreNumberedFromTheFirstPage) {
  StartDevice();
  ConnectAt115200();
  RegionBuffer buffer(Pattern(16320));
  EXPECT_TRUE(SendPages(ctx_, RegionKind::Flash, 264, buffer, true, 1582));
  EXPECT_EQ(host_.Lines[2], "   Sending page: 1/62...");
  EXPECT_EQ(host_.Lines[host_.Lines.size() - 3], "   Sending page: 62/62...");
  const devsim::Record record = StopDevice();
  ASSERT_EQ(record.Requests.size(), 62u);
  EXPECT_EQ(record.Requests.front().Page, 1582);
  EXPECT_EQ(record.Requests.back().Page, 1643);
  EXPECT_EQ(record.LastRegion(blcCmdWriteFlash)->Bytes, buffer.Bytes());
}

struct FailureCase {
  std::string Name;
  std::vector<const char*> Faults;
  std::size_t Pages;  // of 16 bytes, EEPROM
  bool Result;
  Lines Expected;     // after the two preparation lines
  // How the transfer ended, as it tells its caller: the kind (empty when it
  // succeeded), and for five failed attempts each of them.
  std::string Kind = {};
  std::vector<std::string> Attempts = {};
};

std::vector<FailureCase> FailureCases() {
  const std::string sending1 = "   Sending page: 1/1...";
  const std::string waiting = "      Wwaiting for confirmation...";
  const std::string sent = "   Page sent successfully.";
  Lines fiveChecksumErrors;
  for (int i = 1; i <= 5; ++i) {
    fiveChecksumErrors.insert(fiveChecksumErrors.end(),
                              {sending1, waiting, "      Page checksum error. - próba " + std::to_string(i) + "/5."});
  }
  Lines fourThenAccepted;
  for (const char* page : {"   Sending page: 1/2...", "   Sending page: 2/2..."}) {
    for (int i = 1; i <= 4; ++i) {
      fourThenAccepted.insert(fourThenAccepted.end(),
                              {page, waiting, "      Confirmation error - attempt " + std::to_string(i) + "/5."});
    }
    fourThenAccepted.insert(fourThenAccepted.end(), {page, waiting, sent});
  }
  return {
      {"FailuresOfEveryKindShareOneCounter",
       {"eeprom:0:1=no-answer", "eeprom:0:2=nak-checksum", "eeprom:0:3=unknown:0x7A"},
       1,
       true,
       {sending1, waiting, "      Confirmation error - attempt 1/5.", sending1, waiting,
        "      Page checksum error. - próba 2/5.", sending1, waiting, "      Unknown error (Cmd: 122) - próba 3/5.",
        sending1, waiting, sent}},
      {"FiveFailuresEndTheTransfer", {"eeprom:0:*=nak-checksum"}, 1, false, fiveChecksumErrors, "page_attempts",
       {"checksum", "checksum", "checksum", "checksum", "checksum"}},
      {"PageNumberRefusalEndsAtOnce", {"eeprom:0:1=nak-page"}, 1, false, {sending1, waiting, "      Page number error."},
       "page_number_refused"},
      {"FiveFailuresOfEveryKindAreToldInOrder",
       {"eeprom:0:1=damaged", "eeprom:0:2=nak-checksum", "eeprom:0:3=unknown:0x7A", "eeprom:0:4=damaged:start",
        "eeprom:0:5=nak-checksum"},
       1,
       false,
       {sending1, waiting, "      Confirmation error - attempt 1/5.", sending1, waiting,
        "      Page checksum error. - próba 2/5.", sending1, waiting, "      Unknown error (Cmd: 122) - próba 3/5.",
        sending1, waiting, "      Confirmation error - attempt 4/5.", sending1, waiting,
        "      Page checksum error. - próba 5/5."},
       "page_attempts",
       {"damaged", "checksum", "unknown:122", "damaged", "checksum"}},
      {"VersionAnswerIsAnUnknownAnswerHere",
       {"eeprom:0:1=unknown:0x45"},
       1,
       true,
       {sending1, waiting, "      Unknown error (Cmd: 69) - próba 1/5.", sending1, waiting, sent}},
      {"EachPageHasFiveAttempts", {"eeprom:0:1-4=no-answer", "eeprom:1:1-4=damaged"}, 2, true, fourThenAccepted},
      {"DamagedStartByteIsAFailedAttempt",
       {"eeprom:0:1=damaged:start"},
       1,
       true,
       {sending1, waiting, "      Confirmation error - attempt 1/5.", sending1, waiting, sent}},
  };
}

class PageTransferFailureTest : public PageTransferTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PageTransferFailureTest, LogsEveryAttempt) {
  const FailureCase& c = GetParam();
  devsim::SimulatorOptions options;
  for (const char* f : c.Faults) options.Faults.push_back(devsim::ParseFault(f));
  StartDevice(options);
  ConnectAt115200();
  RegionBuffer buffer(Pattern(16 * c.Pages));
  BoardFailure why;
  EXPECT_EQ(SendPages(ctx_, RegionKind::Eeprom, 16, buffer, true, 0, &why), c.Result);
  EXPECT_EQ(LinesFrom(host_.Lines, 2), c.Expected);
  EXPECT_EQ(why.Kind, c.Kind);
  EXPECT_EQ(why.Attempts, c.Attempts);
  if (!c.Result) {
    // The line that says why is the transfer's last; the page is the frame's.
    EXPECT_EQ(why.Line, host_.Lines.back());
    EXPECT_EQ(why.Page, 0);
  }

  // Every request went out with the start byte, whatever the answers held.
  for (const devsim::RecordedRequest& r : StopDevice().Requests) {
    ASSERT_FALSE(r.Frame.empty());
    EXPECT_EQ(r.Frame[0], 0xFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, PageTransferFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& info) { return info.param.Name; });

TEST_F(PageTransferTest, LateAnswerCountsForItsPageAndTheResendsAnswerIsCollected) {
  StartDevice(WithFaults({"eeprom:0:1=late"}));
  ConnectAt115200();
  RegionBuffer buffer(Pattern(32));
  EXPECT_TRUE(SendPages(ctx_, RegionKind::Eeprom, 16, buffer, true, 0));
  EXPECT_EQ(LinesFrom(host_.Lines, 2),
            (Lines{"   Sending page: 1/2...", "      Wwaiting for confirmation...",
                   "      Confirmation error - attempt 1/5.", "   Sending page: 1/2...",
                   "      Wwaiting for confirmation...", "   Page sent successfully.", "   Sending page: 2/2...",
                   "      Wwaiting for confirmation...", "   Page sent successfully."}));
  // Every answer was read before the transfer ended, page 1's included: the
  // device had both pages when the tool said so.
  EXPECT_EQ(port_.InQueue(), 0u);
  const devsim::Record record = sim_->Record();
  ASSERT_NE(record.LastRegion(blcCmdWriteEeprom), nullptr);
  EXPECT_EQ(record.LastRegion(blcCmdWriteEeprom)->Bytes, buffer.Bytes());
  EXPECT_EQ(record.Requests.size(), 3u);
}

TEST_F(PageTransferTest, TimedModeWaitsTheLineTimeAndReadsNothing) {
  devsim::SimulatorOptions options;
  options.TimedAdapter = true;
  StartDevice(options);
  ConnectAt115200();
  const std::uint32_t before = clock_.GetTickCount();
  RegionBuffer buffer(Pattern(600));
  EXPECT_TRUE(SendPages(ctx_, RegionKind::FlashRbf, 256, buffer, false, 0));
  EXPECT_EQ(host_.Lines, (Lines{"   The size of the data to be transmitted.: 600.", "   Number of pages to send: 3.",
                                "   Sending page: 1/3...", "   Page sent successfully.", "   Sending page: 2/3...",
                                "   Page sent successfully.", "   Sending page: 3/3...", "   Page sent successfully."}));
  // 270 bytes at 115200 baud: 23 ms of line time and 100 ms more, per page.
  EXPECT_EQ(clock_.GetTickCount() - before, 3u * 123u);
  ASSERT_TRUE(sim_->WaitUntil(
      [](const devsim::Record& r) {
        const devsim::RegionImage* image = r.LastRegion(blcCmdWriteFlashRbf);
        return image != nullptr && image->Pages == 3;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(StopDevice().LastRegion(blcCmdWriteFlashRbf)->Bytes, buffer.Bytes());
}

TEST_F(PageTransferTest, NoAnswerTimesOutAfterTheLineTimeAndThreeSeconds) {
  devsim::SimulatorOptions options;
  options.TimedAdapter = true;  // answers nothing
  StartDevice(options);
  ConnectAt115200();
  RegionBuffer buffer(Pattern(264));
  const std::uint32_t before = clock_.GetTickCount();
  EXPECT_FALSE(SendPages(ctx_, RegionKind::Flash, 264, buffer, true, 0));
  // Five waits of 3023 ms each, polled every 10 ms: each ends at the first
  // look at or past the time-out.
  EXPECT_EQ(clock_.GetTickCount() - before, 5u * 3030u);
  EXPECT_EQ(host_.Lines.back(), "      Confirmation error - attempt 5/5.");
}

// Answers that come late or broken. The device keeps the tool's time: an
// answer "3.5 s late" comes after the 3-second time-out and before the
// resend's. Every answer read must count for the page it was given to.
//
// Each case runs twice: with answers that come the moment they are due, and
// with answers in flight, which take their line time and the device's time to
// store the page (20 ms), so that an answer may still be on its way when the
// next page starts; the tool then knows that the line keeps its time. A case
// that only a line keeping its time can tell apart runs in flight only.
constexpr std::uint32_t kDeviceWriteMs = 20;
// The answer time-out of a 128-byte page at 115200 baud, and when the tool
// writes off a request whose answer has not come: one time-out past its own.
constexpr std::uint32_t kFlashTimeoutMs = 3011;
constexpr std::uint32_t kWriteOffMs = 2 * kFlashTimeoutMs;
// The line time of a 128-byte page's request and answer (142 bytes) as the
// device counts it, rounded up.
constexpr std::uint32_t kFlashLineTimeMs = 13;

const char* const kOutOfStep = "   Answers out of step: an answer came for no request.";

struct AccountingCase {
  std::string Name;
  std::vector<std::string> Faults;
  Lines FlashLines;         // the flash region's page lines (4 pages of 128 bytes)
  bool FlashSent = true;    // false: the flash transfer must end out of step
  std::vector<std::string> FaultsInFlight = {};  // when the timing differs with answers in flight
  bool EepromSent = true;   // false: the eeprom transfer after it must end out of step
  bool InFlightOnly = false;  // the case needs a line that keeps its time
};

std::vector<AccountingCase> AccountingCases() {
  const std::string waiting = "      Wwaiting for confirmation...";
  const std::string sent = "   Page sent successfully.";
  auto page = [](int n) { return "   Sending page: " + std::to_string(n) + "/4..."; };
  auto accepted = [&](int n) { return Lines{page(n), waiting, sent}; };
  auto then = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto failedThen = [&](int n, const std::vector<std::string>& failures) {
    Lines lines;
    for (const std::string& failure : failures) lines.insert(lines.end(), {page(n), waiting, failure});
    return then(lines, accepted(n));
  };
  const std::string timedOut1 = "      Confirmation error - attempt 1/5.";
  const Lines refusedOnce3 = {page(3), waiting, "      Page checksum error. - próba 1/5.", page(3), waiting, sent};
  const Lines refusedOnce4 = {page(4), waiting, "      Page checksum error. - próba 1/5.", page(4), waiting, sent};
  const Lines lateOnce1 = {page(1), waiting, timedOut1, page(1), waiting, sent};
  const Lines lateOnce2 = {page(2), waiting, timedOut1, page(2), waiting, sent};
  const std::string lateBy150 = std::to_string(kFlashTimeoutMs + 150);
  return {
      {"LateAnswerThenARefusedLastPage",
       {"flash:1:1=late:3500", "flash:3:1=nak-checksum"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), refusedOnce4)},
      {"LateFirstPageThenARefusedPage",
       {"flash:0:1=late:3500", "flash:2:1=nak-checksum"},
       then(then(then(lateOnce1, accepted(2)), refusedOnce3), accepted(4))},
      {"ShortAnswerLeavesTheLineInStep",
       {"flash:1:1=short:4", "flash:2:1=nak-checksum"},
       then(then(then(accepted(1), lateOnce2), refusedOnce3), accepted(4))},
      {"SixByteAnswerLeavesTheLineInStep",
       {"flash:0:1=short:6", "flash:1:1=short:1", "flash:2:1=nak-checksum"},
       then(then(then(lateOnce1, lateOnce2), refusedOnce3), accepted(4))},
      {"LateLastPageAnswerIsNotTakenForTheNextRegions",
       {"flash:3:1=late:3500", "eeprom:0:1=nak-checksum"},
       then(then(then(accepted(1), accepted(2)), accepted(3)), {page(4), waiting, timedOut1, page(4), waiting, sent})},
      // A stray byte before a late answer settles nothing: the answer is the
      // timed-out request's, and the refusal of the last page is read for it.
      {"StrayZeroBeforeALateAnswer",
       {"flash:1:1=noise:00:" + lateBy150, "flash:3:1=nak-checksum"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), refusedOnce4)},
      {"StrayFEBeforeALateAnswer",
       {"flash:1:1=noise:FE:" + lateBy150, "flash:3:1=nak-checksum"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), refusedOnce4)},
      {"FramingErrorZerosBeforeALateAnswer",
       {"flash:1:1=noise:000000:" + lateBy150, "flash:3:1=nak-checksum"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), refusedOnce4)},
      {"NoiseBeforeAnswersOnTime",
       {"flash:0:1=noise:FE", "flash:1:1=noise:00", "flash:2:1=noise:0000000000"},
       then(then(then(accepted(1), accepted(2)), accepted(3)), accepted(4))},
      // A refusal that comes after its time-out was counted by the time-out:
      // it settles its request, and each later attempt is judged by its own
      // answer. (The second refusal of the two late ones comes after its
      // attempt's time-out, with nothing behind it: that attempt fails with
      // its line, as if it were its answer.)
      {"LateRefusalIsCountedOnce",
       {"flash:1:1=delayed:3500:0x42", "flash:1:2-4=nak-checksum"},
       then(then(then(accepted(1), failedThen(2, {timedOut1, "      Page checksum error. - próba 2/5.",
                                                  "      Page checksum error. - próba 3/5.",
                                                  "      Page checksum error. - próba 4/5."})),
                 accepted(3)),
            accepted(4))},
      {"TwoLateRefusalsThenARefusalOnTime",
       {"flash:1:1-2=delayed:3500:0x42", "flash:1:3=nak-checksum"},
       then(then(then(accepted(1), failedThen(2, {timedOut1, "      Page checksum error. - próba 2/5.",
                                                  "      Page checksum error. - próba 3/5."})),
                 accepted(3)),
            accepted(4))},
      {"LateUnknownCodeIsCountedOnce",
       {"flash:2:1=delayed:3900:0x7A", "flash:2:2=unknown:0x7B"},
       then(then(accepted(1), accepted(2)),
            then(failedThen(3, {timedOut1, "      Unknown error (Cmd: 123) - próba 2/5."}), accepted(4)))},
      // The answer to the resend of page 2 comes exactly when the tool writes
      // that request off, before page 3's first request goes out: nothing is
      // owed for it, so the count of answers may be lost.
      {"AnswerAfterItsWriteOffBeforeTheNextPage",
       {"flash:1:1=delayed:3500", "flash:1:2=delayed:" + std::to_string(kWriteOffMs)},
       then(accepted(1), lateOnce2),
       false,
       {"flash:1:1=delayed:3500",
        "flash:1:2=delayed:" + std::to_string(kWriteOffMs - kFlashLineTimeMs - kDeviceWriteMs)}},
      // A plain late answer to page 2's resend is held until the next request
      // arrives, which is page 3's first, after the resend was written off.
      // The held answer is read for page 3's request, and page 3's own answer
      // follows it: after a write-off, a page counts as sent only after two
      // answer time-outs of quiet, and the second answer comes in it. (With
      // answers in flight, the line-time check finds the held answer first.)
      {"HeldAnswerComesAfterItsWriteOff",
       {"flash:1:1=delayed:3500", "flash:1:2=late"},
       then(accepted(1), lateOnce2),
       false},
      // The held acceptance is read for page 4, which the device refuses a
      // second later: reported sent, page 4 would be missing. The refusal
      // comes in the quiet wait.
      {"HeldAcceptanceBeforeALateRefusal",
       {"flash:2:1=delayed:3500", "flash:2:2=late", "flash:3:1=delayed:1000:0x42"},
       then(then(accepted(1), accepted(2)), {page(3), waiting, timedOut1, page(3), waiting, sent, page(4), waiting}),
       false},
      // As above, but the refusal is itself later than its time-out, as long
      // as page 4's request stays owed: the quiet wait lasts as long, so it
      // still comes in it, with answers at once too (where no line time can
      // tell the held acceptance from page 4's answer).
      {"HeldAcceptanceBeforeARefusalLaterThanItsTimeOut",
       {"flash:2:1=delayed:3500", "flash:2:2=late", "flash:3:1=delayed:3500:0x42"},
       then(then(accepted(1), accepted(2)), {page(3), waiting, timedOut1, page(3), waiting, sent, page(4), waiting}),
       false},
      // The same on the last page: the held answer comes with the next
      // region's first request, and that region fails.
      {"HeldAnswerOfTheLastPageComesInTheNextRegion",
       {"flash:3:1=delayed:3500", "flash:3:2=late"},
       then(then(then(accepted(1), accepted(2)), accepted(3)), {page(4), waiting, timedOut1, page(4), waiting, sent}),
       true,
       {},
       false},
      // As above, but the refusal of page 4 comes after the quiet wait, and
      // the transfer ends before it. Only the answer's line time shows that
      // the held acceptance is no answer to page 4: it was complete before
      // page 4's bytes could have reached the device. (With answers at once
      // the two cannot be told apart within the quiet wait, and the region
      // ends sent without page 4.)
      {"HeldAcceptanceBeforeARefusalAfterTheQuietWait",
       {"flash:2:1=delayed:3500", "flash:2:2=late", "flash:3:1=delayed:6500:0x42"},
       then(then(accepted(1), accepted(2)), {page(3), waiting, timedOut1, page(3), waiting, sent, page(4), waiting}),
       false,
       {},
       true,
       true},
      // The resend of the last page is written off, and its answer comes
      // just then: the next page would find it, but there is none. The
      // transfer's end finds it, and the region fails itself.
      {"AnswerAfterItsWriteOffOnTheLastPage",
       {"flash:3:1=delayed:3500", "flash:3:2=delayed:" + std::to_string(kWriteOffMs)},
       then(then(then(accepted(1), accepted(2)), accepted(3)), {page(4), waiting, timedOut1, page(4), waiting, sent}),
       false,
       {"flash:3:1=delayed:3500",
        "flash:3:2=delayed:" + std::to_string(kWriteOffMs - kFlashLineTimeMs - kDeviceWriteMs)}},
      // Both answers to page 2 come after their time-outs, each within one
      // more: the first settles the first request, and the resend stays owed
      // until its own comes. Written off sooner, its answer would be read for
      // page 3, and page 3's own answer would be owed nothing.
      {"SecondLateAnswerWithinTheWriteOffHorizon",
       {"flash:1:1=delayed:3500", "flash:1:2=delayed:3500"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), accepted(4))},
      // Ten zero bytes (a line held low) before page 2's answer: the first
      // seven are no answer and fail the attempt, but the request stays
      // owed, so the answer behind them settles it and the resend's answer
      // settles the resend. Were the seven taken for page 2's answer, the
      // real one would be read for the resend, and the resend's for nothing.
      {"NoiseLongerThanAnAnswerSettlesNothing",
       {"flash:1:1=noise:00000000000000000000"},
       then(then(then(accepted(1), lateOnce2), accepted(3)), accepted(4))},
      // The resend of the last page is written off and its answer comes in
      // the next region, after that region's first request; its first
      // page's own answer comes a second later, and the last page's
      // refusal after the transfer has ended. Only the write-off, carried
      // into the next region, makes its first page wait for quiet and find
      // the second answer; forgotten, the region would end sent with its
      // last page refused.
      {"WriteOffOfTheLastPageCarriesIntoTheNextRegion",
       {"flash:3:1=delayed:3500", "flash:3:2=delayed:" + std::to_string(kWriteOffMs + 100),
        "eeprom:0:1=delayed:1000", "eeprom:1:1=delayed:3500:0x42"},
       then(then(then(accepted(1), accepted(2)), accepted(3)), {page(4), waiting, timedOut1, page(4), waiting, sent}),
       true,
       {},
       false},
  };
}

struct AccountingRun {
  AccountingCase Case;
  bool InFlight;
};

class AnswerAccountingTest : public PageTransferTest, public ::testing::WithParamInterface<AccountingRun> {};

TEST_P(AnswerAccountingTest, EveryAcceptedPageIsOnTheDevice) {
  const AccountingCase& c = GetParam().Case;
  const bool inFlight = GetParam().InFlight;
  devsim::SimulatorOptions options;
  for (const std::string& f : inFlight && !c.FaultsInFlight.empty() ? c.FaultsInFlight : c.Faults)
    options.Faults.push_back(devsim::ParseFault(f));
  if (inFlight) {
    options.EmulateLineTime = true;
    options.WriteTimeMs = kDeviceWriteMs;
    port_.LineTimeKept = true;
  }
  StartDevice(options);
  ConnectAt115200();
  RegionBuffer flash(Pattern(4 * 128));
  RegionBuffer eeprom(Pattern(2 * 16));
  // The regions go out one after another on one line, as in an upgrade.
  AnswerLine line;
  const TransferEnd flashEnd = SendRegion(ctx_, RegionKind::Flash, 128, flash, true, 0, &line);
  const Lines flashLines = LinesFrom(host_.Lines, 2);
  const auto pagesSent = static_cast<std::size_t>(std::count(flashLines.begin(), flashLines.end(), "   Page sent successfully."));
  if (c.FlashSent) {
    EXPECT_EQ(flashEnd, TransferEnd::Sent);
    EXPECT_EQ(flashLines, c.FlashLines);
    const TransferEnd eepromEnd = SendRegion(ctx_, RegionKind::Eeprom, 16, eeprom, true, 0, &line);
    if (c.EepromSent) {
      EXPECT_EQ(eepromEnd, TransferEnd::Sent);
      // Nothing is left unread when the transfers end.
      EXPECT_EQ(port_.InQueue(), 0u);
    } else {
      EXPECT_EQ(eepromEnd, TransferEnd::OutOfStep);
      EXPECT_EQ(host_.Lines.back(), kOutOfStep);
    }
  } else {
    // The region fails with its own line, wherever the lost count is found.
    EXPECT_EQ(flashEnd, TransferEnd::OutOfStep);
    EXPECT_EQ(Lines(flashLines.begin(), flashLines.begin() + static_cast<long>(std::min(flashLines.size(), c.FlashLines.size()))),
              c.FlashLines);
    EXPECT_EQ(flashLines.back(), kOutOfStep);
  }

  // The device holds every page the tool reported sent, without waiting for it.
  const devsim::Record record = sim_->Record();
  ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
  const Bytes& held = record.LastRegion(blcCmdWriteFlash)->Bytes;
  ASSERT_GE(held.size(), pagesSent * 128);
  EXPECT_EQ(Bytes(held.begin(), held.begin() + static_cast<long>(pagesSent * 128)),
            Bytes(flash.Bytes().begin(), flash.Bytes().begin() + static_cast<long>(pagesSent * 128)));
  if (c.FlashSent && c.EepromSent) {
    ASSERT_NE(record.LastRegion(blcCmdWriteEeprom), nullptr);
    EXPECT_EQ(record.LastRegion(blcCmdWriteEeprom)->Bytes, eeprom.Bytes());
  }
}

std::vector<AccountingRun> AccountingRuns() {
  std::vector<AccountingRun> runs;
  for (const bool inFlight : {false, true})
    for (const AccountingCase& c : AccountingCases())
      if (inFlight || !c.InFlightOnly) runs.push_back({c, inFlight});
  return runs;
}

INSTANTIATE_TEST_SUITE_P(LateAndBrokenAnswers, AnswerAccountingTest, ::testing::ValuesIn(AccountingRuns()),
                         [](const auto& info) {
                           return info.param.Case.Name + (info.param.InFlight ? "_InFlight" : "");
                         });

// The line-time check on a port that the system gives as a line
// (LineTimeKept), where the device answers at once, as a virtual COM port or
// a USB device passes its answers on, or at the line's pace. Four flash pages
// of 128 bytes.
const char* const kAnswerBeforeItsLineTime = "Answer after its line time failed";
const char* const kLineTimeNotKeptNote = "does not keep line time";

struct LineTimeCase {
  std::string Name;
  LineTimeCheck Setting;
  bool Paced;  // the device answers after the line time, as behind a real line
  std::vector<std::string> Faults;
  TransferEnd End;
  bool Noted;                // the trace says once that the port does not keep line time
  bool CheckFired;           // an answer was refused for coming before its line time
  bool KeepsLineTimeAfter;   // the check is still on when the transfer ends
};

std::vector<LineTimeCase> LineTimeCases() {
  using LTC = LineTimeCheck;
  const std::vector<std::string> none;
  // Page 2's first answer comes after its time-out; its resend's is held by
  // the device until page 3's request, after the tool has written it off.
  const std::vector<std::string> heldAfterWriteOff = {"flash:0:1=delayed:3500", "flash:0:2=late"};
  return {
      // The first page's answer shows the port: the check goes off and every
      // page goes out.
      {"FastPortShowsItselfWithItsFirstAnswer", LTC::Auto, false, none, TransferEnd::Sent, true, false, false},
      {"FastPortWithTheCheckForcedOnIsOutOfStep", LTC::On, false, none, TransferEnd::OutOfStep, false, true, true},
      {"FastPortWithTheCheckOff", LTC::Off, false, none, TransferEnd::Sent, false, false, false},
      {"PacedLineKeepsTheCheck", LTC::Auto, true, none, TransferEnd::Sent, false, false, true},
      {"PacedLineWithTheCheckForcedOn", LTC::On, true, none, TransferEnd::Sent, false, false, true},
      // Before anything showed the port, a write-off: the held answer comes
      // sooner than page 2's line time, and it proves nothing, since it may
      // be (and is) the written-off request's. The count is lost.
      {"EarlyAnswerAfterAWriteOffIsStillOutOfStep", LTC::Auto, false, heldAfterWriteOff, TransferEnd::OutOfStep,
       false, true, true},
      // Shown by page 1; page 2's answer is slow (its own, a second late),
      // then page 3 has the same held answer after a write-off. The check
      // stays off: the quiet after the write-off finds the lost count, not
      // the line time.
      {"SlowAnswerAfterTheProofLeavesTheCheckOff", LTC::Auto, false,
       {"flash:1:1=delayed:1000", "flash:2:1=delayed:3500", "flash:2:2=late"}, TransferEnd::OutOfStep, true, false,
       false},
  };
}

class LineTimeCheckTest : public PageTransferTest, public ::testing::WithParamInterface<LineTimeCase> {};

TEST_P(LineTimeCheckTest, LearnsFromTheLineUnlessForced) {
  const LineTimeCase& c = GetParam();
  devsim::SimulatorOptions options;
  for (const std::string& f : c.Faults) options.Faults.push_back(devsim::ParseFault(f));
  if (c.Paced) {
    options.EmulateLineTime = true;
    options.WriteTimeMs = kDeviceWriteMs;
  }
  port_.LineTimeKept = true;  // the system gives the port as a line
  port_.LineTimeCheckSetting = c.Setting;
  StartDevice(options);
  ConnectAt115200();
  RegionBuffer flash(Pattern(4 * 128));
  AnswerLine line;
  EXPECT_EQ(SendRegion(ctx_, RegionKind::Flash, 128, flash, true, 0, &line), c.End);

  const auto count = [&](const char* text) {
    return std::count_if(host_.Trace.begin(), host_.Trace.end(),
                         [&](const std::string& step) { return step.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count(kLineTimeNotKeptNote), c.Noted ? 1 : 0);
  EXPECT_EQ(count(kAnswerBeforeItsLineTime) > 0, c.CheckFired);
  EXPECT_EQ(port_.KeepsLineTime(), c.KeepsLineTimeAfter);
  if (c.End == TransferEnd::OutOfStep) {
    EXPECT_EQ(host_.Lines.back(), kOutOfStep);
  }

  // Every page reported sent is on the device.
  const auto pagesSent =
      static_cast<std::size_t>(std::count(host_.Lines.begin(), host_.Lines.end(), "   Page sent successfully."));
  const devsim::Record record = StopDevice();
  if (pagesSent == 0) return;
  ASSERT_NE(record.LastRegion(blcCmdWriteFlash), nullptr);
  const Bytes& held = record.LastRegion(blcCmdWriteFlash)->Bytes;
  ASSERT_GE(held.size(), pagesSent * 128);
  EXPECT_EQ(Bytes(held.begin(), held.begin() + static_cast<long>(pagesSent * 128)),
            Bytes(flash.Bytes().begin(), flash.Bytes().begin() + static_cast<long>(pagesSent * 128)));
}

INSTANTIATE_TEST_SUITE_P(Ports, LineTimeCheckTest, ::testing::ValuesIn(LineTimeCases()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
