// The station's question to a port, "is a board in its bootloader there?",
// on a pseudo-terminal whose far end plays the board's line: how long one
// probe waits on a line where nothing answers, and an answer that comes
// after its probe's wait counting at the next probe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "serial/Tcomsocket.h"
#include "support/ManualClock.h"
#include "support/PtyPair.h"
#include "upgrade/BootloaderProbe.h"

namespace vireo {
namespace {

using ProbeBytes = std::vector<std::uint8_t>;

const ProbeBytes kVersionRequest = {0xFF, 0x45, 0x00, 0x00, 0x00, 0x00, 0x45};
const ProbeBytes kVersionAnswer = {0xFF, 0x45, 0x05, 0x00, 0x00, 0x00, 0x4A};

class BootloaderProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port_.Connect(pty_.Path(), 115200)) << port_.LastError().Describe();
    port_.Clock = &clock_;
  }

  // `bytes` sent by the board's side, and handed over to the port.
  void Arrive(const ProbeBytes& bytes) {
    pty_.Send(bytes);
    test::ManualClock settle;  // really sleeps a moment at each look
    port_.Clock = &settle;
    const bool arrived = port_.WaitForData(static_cast<std::uint32_t>(bytes.size()), 10000, nullptr, 1);
    port_.Clock = &clock_;
    ASSERT_TRUE(arrived);
  }

  test::PtyPair pty_;
  test::ManualClock clock_{5000, std::chrono::microseconds(0)};
  TCOMSocket port_;
};

struct SilentProbe {
  const char* Name;
  std::uint32_t WaitMs;
};

class SilentLineProbeTest : public BootloaderProbeTest, public ::testing::WithParamInterface<SilentProbe> {};

// A waiting station asks again as soon as a probe ends: a probe that
// overran its wait to the next whole poll put every question, and so the
// next board's start, later than the station meant.
TEST_P(SilentLineProbeTest, EndsWhenItsWaitIsOver) {
  EXPECT_FALSE(BootloaderAnswers(port_, GetParam().WaitMs));
  EXPECT_EQ(clock_.GetTickCount() - 5000, GetParam().WaitMs);
  EXPECT_EQ(pty_.Receive(kVersionRequest.size()), kVersionRequest);
}

INSTANTIATE_TEST_SUITE_P(Waits, SilentLineProbeTest,
                         ::testing::Values(SilentProbe{"ThreeTimesASecond", 333}, SilentProbe{"WholePolls", 200},
                                           SilentProbe{"QuickAtNineThousandSixHundred", 55},
                                           SilentProbe{"ShorterThanOnePoll", 41}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A slow line (9600 baud through an adapter that holds its bytes) may bring
// the answer only after the probe gave up: the next probe takes it without
// asking again, so the board is found at once and not asked twice.
TEST_F(BootloaderProbeTest, AnAnswerAfterItsProbesWaitCountsAtTheNextProbe) {
  EXPECT_FALSE(BootloaderAnswers(port_, 55));
  EXPECT_EQ(pty_.Receive(kVersionRequest.size()), kVersionRequest);
  Arrive(kVersionAnswer);

  EXPECT_TRUE(BootloaderAnswers(port_, 55));
  EXPECT_TRUE(pty_.Receive(1, std::chrono::milliseconds(50)).empty());
}

// Bytes on the line that are not a whole, valid answer (noise, a broken
// answer) are no board.
TEST_F(BootloaderProbeTest, ABrokenAnswerIsNoBoard) {
  ProbeBytes broken = kVersionAnswer;
  broken.back() ^= 0x01;
  Arrive(broken);

  EXPECT_FALSE(BootloaderAnswers(port_, 55));
  EXPECT_EQ(pty_.Receive(kVersionRequest.size()), kVersionRequest);
}

}  // namespace
}  // namespace vireo
