// Device loss and interruption, in-process against the simulated device on a
// real pseudo-terminal: a device that vanishes mid-transfer (its adapter
// pulled out) and a host that asks the running command to stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "fonts/SendFontsCommand.h"
#include "serial/Tcomsocket.h"
#include "support/ManualClock.h"
#include "support/PackageBuilder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"
#include "tests/serial/FaultyPlatform.h"
#include "upgrade/PageTransfer.h"
#include "upgrade/UpgradeCommand.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Lines = std::vector<std::string>;

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

Lines LastLines(const Lines& lines, std::size_t n) {
  return Lines(lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end());
}

// Flash 4 pages of 128, EEPROM 2 pages of 16, flash_rbf 3 pages of 256.
Bytes ThreeRegionPackage() {
  return test::PackageBuilder()
      .Header(5, 128, 16, 256)
      .Region(0x01, Bytes(500, 0x11))
      .Region(0x02, Bytes(20, 0x22))
      .Region(0x03, Bytes(700, 0x33))
      .Trailer()
      .Build();
}

// The manual clock of the device tests, with a hook before every pause: a
// test can hold the tool's wait until the device has done its part, so that
// what the wait sees does not depend on how the threads are scheduled.
class HookedClock final : public TickClock {
 public:
  std::function<void()> BeforeSleep;
  std::uint32_t GetTickCount() override { return clock_.GetTickCount(); }
  void Sleep(std::uint32_t ms) override {
    if (BeforeSleep) BeforeSleep();
    clock_.Sleep(ms);
  }

 private:
  test::ManualClock clock_{0, std::chrono::microseconds(300)};
};

// The tool's side with a port that counts its looks at the input queue, and
// the simulated device.
class DeviceLossTest : public ::testing::Test {
 protected:
  DeviceLossTest() : platform_(new test::FaultyPlatform), port_(std::unique_ptr<SerialPlatform>(platform_)) {
    port_.Clock = &clock_;
  }
  ~DeviceLossTest() override {
    if (sim_) sim_->Stop();
  }

  void StartDevice(std::initializer_list<const char*> faults) {
    devsim::SimulatorOptions options;
    for (const char* f : faults) options.Faults.push_back(devsim::ParseFault(f));
    sim_ = std::make_unique<devsim::Simulator>(options);
    sim_->Start();
    host_.Port = sim_->SlavePath();
  }

  CommandResult Upgrade(test::RecordingHost& host, const Bytes& package) {
    host.DialogAnswers.push_back(dir_.Write("package.fw", package));
    CommandContext ctx{host, port_, clock_};
    return UpgradeCommand().Run(ctx);
  }

  test::TempDir dir_;
  test::FaultyPlatform* platform_;  // owned by the port
  TCOMSocket port_;
  HookedClock clock_;
  test::RecordingHost host_;
  std::unique_ptr<devsim::Simulator> sim_;
};

// ---------------------------------------------------------------------------
// The device vanishes: the run fails cleanly within the answer time-out of the
// request it vanished on, the wait on the hung-up port looks at the queue once
// per poll interval (no busy loop), and the port ends closed.

struct VanishCase {
  std::string Name;
  const char* Fault;
  std::string WaitsAfter;  // the line after which the tool waits for the lost answer
  std::uint32_t MaxWaitMs;  // the lost answer's time-out, plus the restart's pause where one follows
  Lines Tail;               // the last lines of the log, as the commands give them
};

class DeviceVanishes : public DeviceLossTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(DeviceVanishes, RunFailsWithinOneAnswerTimeOut) {
  const VanishCase& c = GetParam();
  StartDevice({c.Fault});
  // Hold the wait for the lost answer until the device has gone, then count
  // its looks and the time it takes on the tool's clock.
  bool gone = false;
  int looksAtGone = 0;
  std::uint32_t tickAtGone = 0;
  clock_.BeforeSleep = [&] {
    if (gone || !Contains(host_.Lines, c.WaitsAfter)) return;
    gone = sim_->WaitUntil([&](const devsim::Record&) { return !sim_->Serving(); }, 10s);
    looksAtGone = platform_->StatusLooks.load();
    tickAtGone = clock_.GetTickCount();
  };

  EXPECT_EQ(Upgrade(host_, ThreeRegionPackage()), CommandResult::DeviceFailed);
  ASSERT_TRUE(gone) << "the device did not vanish";
  EXPECT_EQ(LastLines(host_.Lines, c.Tail.size()), c.Tail);
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(port_.LastError().Kind, SerialFailure::Disconnected) << port_.LastError().Describe();

  // The time-out is seen at the first look after it: up to one pause later.
  const std::uint32_t waited = clock_.GetTickCount() - tickAtGone;
  EXPECT_LE(waited, c.MaxWaitMs + 10);
  // One look at the start, one after each 10 ms pause; a busy loop makes thousands.
  EXPECT_LE(platform_->StatusLooks.load() - looksAtGone, static_cast<int>(c.MaxWaitMs / 10 + 3));

  sim_->Stop();
  EXPECT_EQ(sim_->Record().Count(devsim::Outcome::Vanished), 1u);
  EXPECT_EQ(sim_->Restarts(), 0u);
}

const std::uint32_t kFlashPageWaitMs = TransferTimeMs(128 + 7, 115200) + 3000;

INSTANTIATE_TEST_SUITE_P(
    UpgradeCommand, DeviceVanishes,
    ::testing::Values(
        VanishCase{"OnTheVersionRequest",
                   "version:0:1=vanish",
                   "Reading protocol version...",
                   3000,
                   {"Reading protocol version...", "The protocol version has not been read..", "Port disconnected."}},
        // The wait ends with its time-out; the resend then fails to write on
        // the hung-up port, which ends the transfer.
        VanishCase{"OnAFlashPage",
                   "flash:1:1=vanish",
                   "   Sending page: 2/4...",
                   kFlashPageWaitMs,
                   {"   Sending page: 2/4...", "      Wwaiting for confirmation...",
                    "      Confirmation error - attempt 1/5.", "   Sending page: 2/4...", "Flash sending error.",
                    "Port disconnected."}},
        // A failed flash_rbf region is followed by the restart as always; its
        // write fails unseen, and the log says "Upgrade completed." although
        // the run failed (exit status 1 on the command line).
        VanishCase{"OnAFlashRbfPage",
                   "rbf:1:1=vanish",
                   "Flash_rbf sending...",
                   TransferTimeMs(256 + 7, 115200) + 3000 + 500,
                   {"      Confirmation error - attempt 1/5.", "   Sending page: 2/3...", "Flash_rbf sending error.",
                    "Device restart ...", "Upgrade completed.", "Port disconnected."}}),
    [](const auto& info) { return info.param.Name; });

// ---------------------------------------------------------------------------
// The host asks to stop (the command line's Ctrl-C): the command finishes the
// page attempt under way, sends nothing more (no page, no restart), logs no
// error line and ends with "Port disconnected.".

// Asks to stop as soon as a given line has been logged.
class StoppingHost : public test::RecordingHost {
 public:
  std::string StopAfter;
  bool CancelRequested() override { return Contains(Lines, StopAfter); }
};

struct StopCase {
  std::string Name;
  std::string StopAfter;
  std::size_t PagesStored;  // pages the device holds, in all regions
  Lines Tail;
};

class UpgradeStops : public DeviceLossTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UpgradeStops, BeforeTheNextPageWithoutARestart) {
  const StopCase& c = GetParam();
  StartDevice({});
  StoppingHost host;
  host.Port = sim_->SlavePath();
  host.StopAfter = c.StopAfter;
  EXPECT_EQ(Upgrade(host, ThreeRegionPackage()), CommandResult::Interrupted);
  EXPECT_EQ(LastLines(host.Lines, c.Tail.size()), c.Tail);
  EXPECT_FALSE(port_.IsOpen());
  for (const char* error : {"Flash sending error.", "Eeprom sending error.", "Flash_rbf sending error."})
    EXPECT_FALSE(Contains(host.Lines, error)) << error;
  EXPECT_FALSE(Contains(host.Lines, "Device restart ..."));

  const devsim::Record record = [&] {
    sim_->Stop();
    return sim_->Record();
  }();
  EXPECT_EQ(record.Count(devsim::Outcome::Restart), 0u);
  std::size_t stored = 0;
  for (const auto& region : record.Regions) stored += region.Pages;
  EXPECT_EQ(stored, c.PagesStored);
}

INSTANTIATE_TEST_SUITE_P(
    UpgradeCommand, UpgradeStops,
    ::testing::Values(
        // Asked during page 2's attempt: page 2 is finished, page 3 never starts.
        StopCase{"DuringAFlashPage",
                 "   Sending page: 2/4...",
                 2,
                 {"   Sending page: 2/4...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                  "Port disconnected."}},
        // Asked while the version answer is awaited: no page at all.
        StopCase{"DuringTheVersionRequest",
                 "Reading protocol version...",
                 0,
                 {"Reading protocol version...", "Protokol version: 5.", "Port disconnected."}},
        // Asked during the last page: every page is in, but the restart is not sent.
        StopCase{"DuringTheLastPage",
                 "   Sending page: 3/3...",
                 4 + 2 + 3,
                 {"   Sending page: 3/3...", "      Wwaiting for confirmation...", "   Page sent successfully.",
                  "Port disconnected."}}),
    [](const auto& info) { return info.param.Name; });

TEST_F(DeviceLossTest, SendFontsStopsBeforeTheNextPageWithoutAnErrorLine) {
  StartDevice({});
  StoppingHost host;
  host.Port = sim_->SlavePath();
  host.StopAfter = "   Sending page: 3/62...";
  host.DialogAnswers.push_back(dir_.Write("font.bmp", Bytes(74518, 0x01)));
  CommandContext ctx{host, port_, clock_};
  EXPECT_EQ(SendFontsCommand().Button1Click(ctx), CommandResult::Interrupted);
  EXPECT_EQ(LastLines(host.Lines, 4), (Lines{"   Sending page: 3/62...", "      Wwaiting for confirmation...",
                                        "   Page sent successfully.", "Port disconnected."}));
  EXPECT_FALSE(Contains(host.Lines, "Fonts sending error."));
  EXPECT_FALSE(port_.IsOpen());
  sim_->Stop();
  EXPECT_EQ(sim_->Record().LastRegion(blcCmdWriteFlash)->Pages, 3u);
}

}  // namespace
}  // namespace vireo
