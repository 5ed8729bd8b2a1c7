// Waiting for an answer: time-outs on an injected clock, the wrap of the
// tick counter, and the pause that blocks on the port with the system clock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "serial/Tcomsocket.h"
#include "tests/serial/FaultyPlatform.h"
#include "tests/support/ManualClock.h"
#include "tests/support/PtyPair.h"

namespace vireo {
namespace {

using test::FaultyPlatform;
using test::ManualClock;
using test::PtyPair;

constexpr std::uint32_t kNoElapsed = 0xDEADBEEF;

class WaitForDataTest : public ::testing::Test {
 protected:
  WaitForDataTest() : platform(new FaultyPlatform), socket(std::unique_ptr<SerialPlatform>(platform)) {}

  void Connect(TickClock& clock) {
    ASSERT_TRUE(socket.Connect(pty.Path(), 115200)) << socket.LastError().Describe();
    socket.Clock = &clock;
  }

  // Sends the answer once the waiting side's clock reaches `tick`.
  std::thread AnswerAt(ManualClock& clock, std::uint32_t tick, std::vector<std::uint8_t> answer) {
    return std::thread([this, &clock, tick, answer] {
      while (clock.GetTickCount() - start < tick) std::this_thread::sleep_for(std::chrono::microseconds(200));
      pty.Send(answer);
    });
  }

  PtyPair pty;
  FaultyPlatform* platform;  // owned by the socket
  TCOMSocket socket;
  std::uint32_t start = 0;
};

TEST_F(WaitForDataTest, BytesAlreadyQueuedAreFoundAtTheFirstLook) {
  ManualClock settle;
  Connect(settle);
  pty.Send({1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(socket.WaitForData(7, 5000, nullptr, 1));  // let the pty hand them over

  ManualClock clock(1000);
  socket.Clock = &clock;
  std::uint32_t elapsed = kNoElapsed;
  EXPECT_TRUE(socket.WaitForData(7, 3000, &elapsed, 10));
  EXPECT_EQ(elapsed, 0u);
  EXPECT_EQ(clock.SleepCount(), 0u);
}

TEST_F(WaitForDataTest, AnAnswerArrivingLaterIsFoundWithItsElapsedTime) {
  ManualClock clock(500);
  Connect(clock);
  start = 500;
  std::thread device = AnswerAt(clock, 50, {0xA5, 1, 2, 3, 4, 5, 6});
  std::uint32_t elapsed = kNoElapsed;
  // Each pause of the waiting side is 1 ms of real time: its time-out is
  // the time the answering thread has to run, send, and the pty to pass the
  // bytes on. 60000 ticks are 6 s or more, which a thread on a machine whose
  // every core is busy gets (3000 were only 0.3 s).
  const bool found = socket.WaitForData(7, 60000, &elapsed, 10);
  device.join();
  EXPECT_TRUE(found);
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 60000u);
  EXPECT_EQ(elapsed % 10, 0u);  // measured at a look, after whole pauses
}

TEST_F(WaitForDataTest, TooFewBytesTimeOutAfterWholePollSteps) {
  ManualClock clock(0, std::chrono::microseconds(0));
  Connect(clock);
  pty.Send({1, 2, 3});
  std::uint32_t elapsed = kNoElapsed;
  EXPECT_FALSE(socket.WaitForData(7, 3000, &elapsed, 10));
  EXPECT_EQ(elapsed, kNoElapsed);  // written only on success
  EXPECT_EQ(clock.GetTickCount(), 3000u);
  EXPECT_EQ(clock.SleepCount(), 300u);
  EXPECT_EQ(platform->StatusLooks.load(), 300);
}

// A program told to end soon (a second Ctrl-C) gives up the wait between
// two looks, long before its time-out; bytes already there are still found.
TEST_F(WaitForDataTest, WaitsEndGivesUpBetweenTwoLooksButBytesThereAreFound) {
  ManualClock clock(0, std::chrono::microseconds(0));
  Connect(clock);
  pty.Send({1, 2, 3});
  int asked = 0;
  socket.WaitsEnd = [&asked] { return ++asked == 3; };
  EXPECT_FALSE(socket.WaitForData(7, 3000, nullptr, 10));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(clock.GetTickCount(), 20u);  // two pauses, then no more

  pty.Send({4, 5, 6, 7});
  socket.WaitsEnd = nullptr;
  ManualClock settle;
  socket.Clock = &settle;
  ASSERT_TRUE(socket.WaitForData(7, 5000, nullptr, 1));  // let the pty hand them over
  socket.WaitsEnd = [] { return true; };
  socket.Clock = &clock;
  EXPECT_TRUE(socket.WaitForData(7, 3000, nullptr, 10));
}

TEST_F(WaitForDataTest, ACountOfZeroIsFoundAtOnce) {
  ManualClock clock;
  Connect(clock);
  std::uint32_t elapsed = kNoElapsed;
  EXPECT_TRUE(socket.WaitForData(0, 3000, &elapsed, 10));
  EXPECT_EQ(elapsed, 0u);
  EXPECT_EQ(clock.SleepCount(), 0u);
}

TEST_F(WaitForDataTest, ATimeOutOfZeroNeverLooksAtTheQueue) {
  ManualClock clock;
  Connect(clock);
  pty.Send({1, 2, 3, 4, 5, 6, 7});
  const int looksBefore = platform->StatusLooks.load();
  EXPECT_FALSE(socket.WaitForData(0, 0, nullptr, 10));
  EXPECT_FALSE(socket.WaitForData(7, 0, nullptr, 10));
  EXPECT_EQ(platform->StatusLooks.load(), looksBefore);
  EXPECT_EQ(clock.SleepCount(), 0u);
}

TEST_F(WaitForDataTest, AClosedPortSleepsThroughTheWholeTimeOut) {
  ManualClock clock(0, std::chrono::microseconds(0));
  socket.Clock = &clock;
  EXPECT_FALSE(socket.WaitForData(7, 100, nullptr, 10));
  EXPECT_EQ(clock.GetTickCount(), 100u);
  EXPECT_EQ(clock.SleepCount(), 10u);
  EXPECT_EQ(platform->StatusLooks.load(), 0);
  // A count of 0 is met even there.
  EXPECT_TRUE(socket.WaitForData(0, 100, nullptr, 10));
}

TEST_F(WaitForDataTest, AWaitAcrossTheTickWrapLastsItsFullTimeOut) {
  ManualClock clock(0xFFFFFFFFu - 25, std::chrono::microseconds(0));
  Connect(clock);
  EXPECT_FALSE(socket.WaitForData(7, 100, nullptr, 10));
  EXPECT_EQ(clock.SleepCount(), 10u);
  EXPECT_EQ(clock.GetTickCount(), 0xFFFFFFFFu - 25 + 100);
}

TEST_F(WaitForDataTest, AnAnswerAcrossTheTickWrapHasTheRightElapsedTime) {
  ManualClock clock(0xFFFFFFFFu - 25);
  Connect(clock);
  start = 0xFFFFFFFFu - 25;
  std::thread device = AnswerAt(clock, 40, {1, 2, 3, 4, 5, 6, 7});
  std::uint32_t elapsed = kNoElapsed;
  const bool found = socket.WaitForData(7, 60000, &elapsed, 10);  // room for the answering thread, as above
  device.join();
  EXPECT_TRUE(found);
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 60000u);
}

// Bytes that arrive during the last pause are not taken once the time-out
// has passed: the clock is read before the queue.
class ClockThatAnswersLate final : public TickClock {
 public:
  ClockThatAnswersLate(PtyPair& pty, std::uint32_t timeout) : pty_(pty), timeout_(timeout) {}
  std::uint32_t GetTickCount() override { return now_; }
  void Sleep(std::uint32_t ms) override {
    now_ += ms;
    if (now_ >= timeout_ && !sent_) {
      pty_.Send({1, 2, 3, 4, 5, 6, 7});
      sent_ = true;
      pollfd p{pty_.Slave(), POLLIN, 0};
      ::poll(&p, 1, 5000);  // until the line discipline has the bytes
    }
  }

 private:
  PtyPair& pty_;
  std::uint32_t timeout_;
  std::uint32_t now_ = 0;
  bool sent_ = false;
};

TEST_F(WaitForDataTest, BytesArrivingDuringTheLastPauseComeTooLate) {
  ClockThatAnswersLate clock(pty, 30);
  Connect(clock);
  EXPECT_FALSE(socket.WaitForData(7, 30, nullptr, 10));
  EXPECT_EQ(socket.InQueue(), 7u);
}

// With the system clock the pause blocks on the port and ends when the answer
// arrives; the poll interval here is far longer than the test may take.
TEST_F(WaitForDataTest, TheSystemClockPauseEndsWhenTheAnswerArrives) {
  Connect(SystemClock());
  std::atomic<bool> waiting{false};
  std::thread device([&] {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pty.Send({1, 2, 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pty.Send({4, 5, 6, 7});
  });
  waiting = true;
  std::uint32_t elapsed = kNoElapsed;
  const bool found = socket.WaitForData(7, 120000, &elapsed, 60000);
  device.join();
  EXPECT_TRUE(found);
  EXPECT_LT(elapsed, 60000u);
}

// Neither part of an answer already queued (a port that is readable all the
// time) nor a device that hangs up (an adapter pulled out) may turn the wait
// into a busy loop: the wait lasts its time-out with about one look per
// interval; a busy loop makes thousands.
TEST_F(WaitForDataTest, APartialAnswerIsNotPolledInABusyLoop) {
  Connect(SystemClock());
  pty.Send({1, 2});
  ManualClock settle;
  socket.Clock = &settle;
  ASSERT_TRUE(socket.WaitForData(2, 5000, nullptr, 1));
  socket.Clock = &SystemClock();
  const int looksBefore = platform->StatusLooks.load();
  EXPECT_FALSE(socket.WaitForData(7, 100, nullptr, 10));
  EXPECT_LE(platform->StatusLooks.load() - looksBefore, 20);
}

TEST_F(WaitForDataTest, AHungUpPortIsNotPolledInABusyLoop) {
  Connect(SystemClock());
  pty.Send({1, 2});
  pty.CloseMaster();
  const int looksBefore = platform->StatusLooks.load();
  EXPECT_FALSE(socket.WaitForData(7, 100, nullptr, 10));
  EXPECT_LE(platform->StatusLooks.load() - looksBefore, 20);
}

}  // namespace
}  // namespace vireo
