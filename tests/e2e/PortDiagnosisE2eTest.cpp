// vireo-boot explaining its port: who holds a device it cannot open or that
// never answers, and an adapter whose answers come late (the simulated
// device's answer delay plays a USB adapter's latency timer). stdout stays
// the window's log whatever stderr says.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devsim/Simulator.h"
#include "support/DeviceHolder.h"
#include "support/PackageBuilder.h"
#include "support/PtyPair.h"
#include "support/RunProgram.h"
#include "e2e/VireoBootProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using Lines = std::vector<std::string>;

using test::VireoBoot;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

Lines LastLines(const std::string& out, std::size_t count) {
  const Lines lines = test::LinesOf(out);
  return Lines(lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end());
}

// Twenty flash pages: enough answers for their median to speak for the line.
std::string TwentyPagePackage(test::TempDir& dir) {
  return dir.Write("pages.fw",
                   test::PackageBuilder().Header(5, 128, 16, 256).Region(0x01, test::Bytes(128 * 20, 0x5A)).Trailer().Build());
}

// How much of a run's time the machine had tasks waiting for a processor,
// from the kernel's pressure account (/proc/pressure/cpu, "some": the time
// during which at least one runnable task waited), as a fraction of the wall
// time while the object lives; none where the kernel keeps no such account.
//
// The hint speaks of answers that come 8 ms or more after their line time
// (median), and the answers that need no work of the device (the version
// answer, one a board) decide it. On a machine whose cores are all taken (by
// other tests, other builds), vireo-boot, just started and busy, waits for a
// core before it reads such an answer: a quick line's answer is then seen
// that late, and the hint is the program's right answer (measured: 12.1 ms,
// beside 8 busy loops on 2 cores). So a case that expects no hint from a
// quick line holds it only to a machine that had cores to spare. (How late a
// thread that mostly sleeps wakes is no measure: the kernel still wakes it
// at once, 0.06 ms late in that same run.)
class CpuPressure {
 public:
  CpuPressure() : startUs_(StalledUs()), start_(std::chrono::steady_clock::now()) {}
  std::optional<double> Fraction() const {
    const std::optional<std::uint64_t> now = StalledUs();
    if (!now || !startUs_) return std::nullopt;
    const double wallUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
    return wallUs <= 0 ? 0.0 : static_cast<double>(*now - *startUs_) / wallUs;
  }

 private:
  static std::optional<std::uint64_t> StalledUs() {
    std::ifstream in("/proc/pressure/cpu");
    for (std::string line; std::getline(in, line);) {
      const std::size_t total = line.find(" total=");
      if (line.rfind("some ", 0) == 0 && total != std::string::npos) return std::stoull(line.substr(total + 7));
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> startUs_;
  std::chrono::steady_clock::time_point start_;
};

// A machine without cores to spare: tasks waited for a processor during a
// tenth of the run or more.
bool NoCoresToSpare(const CpuPressure& pressure) { return pressure.Fraction().value_or(0) >= 0.1; }
std::string PressureText(const CpuPressure& pressure) {
  const std::optional<double> fraction = pressure.Fraction();
  return fraction ? "tasks waited for a processor during " + std::to_string(static_cast<int>(*fraction * 100)) +
                        "% of the run"
                  : "the kernel keeps no account of the processors' pressure";
}

// A device behind an adapter that adds `delayMs` to every answer, on a line
// that keeps its time.
std::unique_ptr<devsim::Simulator> DeviceWithAnswerDelay(std::uint32_t delayMs) {
  devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.AnswerDelayMs = delayMs;
  auto sim = std::make_unique<devsim::Simulator>(std::move(options));
  sim->Start();
  return sim;
}

TEST(VireoBootSlowAdapter, SixteenMillisecondsOfLatencyGetOneHintAfterTheRun) {
  test::TempDir dir;
  const std::string package = TwentyPagePackage(dir);
  const auto slow = DeviceWithAnswerDelay(16);
  const test::ProgramRun run = VireoBoot({"upgrade", package, "--port", slow->SlavePath()});
  slow->Stop();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(LastLines(run.Out, 2), (Lines{"Upgrade completed.", "Port disconnected."}));
  EXPECT_EQ(Count(run.Err, "hint: "), 1u) << run.Err;
  EXPECT_EQ(run.Err.rfind("hint: the answers on " + slow->SlavePath() + " came ", 0), 0u) << run.Err;
  EXPECT_NE(run.Err.find("/sys/bus/usb-serial/devices/ttyUSBn/latency_timer"), std::string::npos) << run.Err;
}

TEST(VireoBootSlowAdapter, OneMillisecondOfLatencyIsNoHint) {
  test::TempDir dir;
  const std::string package = TwentyPagePackage(dir);
  const auto quick = DeviceWithAnswerDelay(1);
  const CpuPressure pressure;
  const test::ProgramRun run = VireoBoot({"upgrade", package, "--port", quick->SlavePath()});
  quick->Stop();
  EXPECT_EQ(run.Status, 0) << run.Err;
  if (!run.Err.empty() && NoCoresToSpare(pressure)) GTEST_SKIP() << PressureText(pressure) << ": " << run.Err;
  EXPECT_EQ(run.Err, "") << PressureText(pressure);
}

// A device that takes 30 ms to store each page, on a pty with no adapter:
// every page answer comes late, but the version answer does not, and the
// adapter is not to blame.
TEST(VireoBootSlowAdapter, SlowPageStoreOnAQuickLineIsNoHint) {
  test::TempDir dir;
  const std::string package = TwentyPagePackage(dir);
  devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.WriteTimeMs = 30;
  devsim::Simulator device(std::move(options));
  device.Start();
  const CpuPressure pressure;
  const test::ProgramRun run = VireoBoot({"upgrade", package, "--port", device.SlavePath()});
  device.Stop();
  EXPECT_EQ(run.Status, 0) << run.Err;
  if (!run.Err.empty() && NoCoresToSpare(pressure)) GTEST_SKIP() << PressureText(pressure) << ": " << run.Err;
  EXPECT_EQ(run.Err, "") << PressureText(pressure);
}

TEST(VireoBootSlowAdapter, ManyPortsNameOnlyTheSlowOne) {
  test::TempDir dir;
  const std::string package = TwentyPagePackage(dir);
  const auto slow = DeviceWithAnswerDelay(16);
  const auto quick = DeviceWithAnswerDelay(1);
  const CpuPressure pressure;
  const test::ProgramRun run =
      VireoBoot({"upgrade", package, "--port", quick->SlavePath(), "--port", slow->SlavePath()});
  slow->Stop();
  quick->Stop();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(LastLines(run.Out, 1), Lines{"2 of 2 devices succeeded."});
  if (run.Err.find("hint: the answers on " + quick->SlavePath() + " came ") != std::string::npos &&
      NoCoresToSpare(pressure))
    GTEST_SKIP() << PressureText(pressure) << ": " << run.Err;
  EXPECT_EQ(Count(run.Err, "hint: the answers on "), 1u) << run.Err << PressureText(pressure);
  EXPECT_NE(run.Err.find("hint: the answers on " + slow->SlavePath() + " came "), std::string::npos) << run.Err;
}

// A station on a slow adapter: the hint once in the shift, not after every
// board.
TEST(VireoBootSlowAdapter, StationGivesTheHintOncePerPort) {
  test::TempDir dir;
  const std::string package = TwentyPagePackage(dir);
  devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.AnswerDelayMs = 16;
  options.Boards = 3;
  options.BoardGapMs = 1500;
  devsim::Simulator boards(std::move(options));
  boards.Start();
  const test::ProgramRun run =
      VireoBoot({"upgrade", package, "--watch", "--count", "3", "--port", boards.SlavePath()});
  boards.Stop();
  EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
  EXPECT_EQ(Count(run.Out + run.Err, "Board 3 passed"), 1u) << run.Out << run.Err;
  EXPECT_EQ(Count(run.Err, "hint: the answers on " + boards.SlavePath() + " came "), 1u) << run.Err;
}

TEST(VireoBootHeldPort, APortLockedByAnotherProgramNamesItsPidAndName) {
  test::PtyPair pty;
  const test::DeviceHolder holder(pty.Path(), true);
  ASSERT_TRUE(holder.Started());
  const test::ProgramRun run = VireoBoot({"upgrade", VIREO_SOURCE_DIR "/samples/example.fw", "--port", pty.Path()});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(LastLines(run.Out, 3), (Lines{"Connecting....", "Error opening port.", "Port disconnected."}));
  // The test program holds the pty too (its own end of the line), and is named as well.
  EXPECT_NE(run.Err.find("vireo-boot: " + pty.Path() + " is held by PID "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("PID " + std::to_string(holder.Pid()) + " (sleep)"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("hint: another program holds the port"), std::string::npos) << run.Err;
}

TEST(VireoBootHeldPort, ManyPortsRefuseAHeldOneNamingItsHolder) {
  test::PtyPair first;
  test::PtyPair second;
  const test::DeviceHolder holder(second.Path(), true);
  ASSERT_TRUE(holder.Started());
  const test::ProgramRun run = VireoBoot(
      {"upgrade", VIREO_SOURCE_DIR "/samples/example.fw", "--port", first.Path(), "--port", second.Path()});
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Out.find("Connecting...."), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find("vireo-boot: port " + second.Path() + " is held by another program: PID "), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("PID " + std::to_string(holder.Pid()) + " (sleep)"), std::string::npos) << run.Err;
}

TEST(VireoBootHeldPort, ADeviceThatNeverAnswersNamesWhoElseHasItOpen) {
  test::PtyPair pty;  // no device answers on its far side
  const test::DeviceHolder holder(pty.Path(), false);
  ASSERT_TRUE(holder.Started());
  const test::ProgramRun run = VireoBoot({"upgrade", VIREO_SOURCE_DIR "/samples/example.fw", "--port", pty.Path()});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(LastLines(run.Out, 2), (Lines{"The protocol version has not been read..", "Port disconnected."}));
  EXPECT_EQ(run.Err.rfind("vireo-boot: port " + pty.Path() + ": the device did not answer\n", 0), 0u) << run.Err;
  EXPECT_NE(run.Err.find("PID " + std::to_string(holder.Pid()) + " (sleep)"), std::string::npos) << run.Err;
}

}  // namespace
}  // namespace vireo
