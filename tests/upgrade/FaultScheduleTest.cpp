// Random packages against a device whose answers fail on a random schedule.
//
// Two outcomes must hold for every run:
//   safety    when the upgrade reports success, the device holds every page of
//             every region, exactly as the package has it (padded to pages);
//   liveness  when no page has more than four failed answers, of any kind the
//             device can give (none, refused for its checksum, an unknown code,
//             damaged, short, late by up to a second past the time-out, a late
//             refusal, noise bytes before an answer), and no page number is
//             refused, the upgrade succeeds.
//
// Every schedule runs twice: with answers that come the moment they are due,
// and with answers in flight, which take their line time and the device's
// time to store the page, on a line the tool knows to keep its time.
//
// CI runs a fixed seed on a clock shared with the device, so time-outs pass in
// microseconds. For long runs on the real clock (scripts/fuzz-faults.sh):
//   VIREO_FAULT_RUNS=N VIREO_FAULT_SEED=S VIREO_FAULT_REAL_CLOCK=1 upgrade_fault_schedule_tests

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"
#include "support/RecordingHost.h"
#include "support/SharedDeviceClock.h"
#include "upgrade/CommandContext.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/PageTransfer.h"
#include "upgrade/UpgradeSequence.h"

namespace vireo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kProtocolVersion = 5;
// With answers in flight: the time the device takes to store a page.
constexpr std::uint32_t kDeviceWriteMs = 20;
constexpr std::uint8_t kWriteCodes[] = {blcCmdWriteFlash, blcCmdWriteEeprom, blcCmdWriteFlashRbf};
constexpr RegionKind kKinds[] = {RegionKind::Flash, RegionKind::Eeprom, RegionKind::FlashRbf};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct Schedule {
  FirmwarePackage Package;
  std::vector<std::string> Faults;
  bool WithinLimits = true;  // the upgrade must succeed
};

// A package of up to three regions (some empty, some not whole pages) and a
// fault schedule on its pages.
Schedule MakeSchedule(std::mt19937_64& rng) {
  auto pick = [&rng](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  static constexpr std::uint32_t kPageSizes[] = {8, 16, 64, 128, 256};

  Schedule s;
  s.Package.Header.IsSet = true;
  s.Package.Header.DeviceID = kProtocolVersion;
  std::uint32_t pages[3] = {};
  for (int r = 0; r < 3; ++r) {
    const std::uint32_t pageSize = kPageSizes[pick(0, 4)];
    (r == 0 ? s.Package.Header.FlashPageSize
            : r == 1 ? s.Package.Header.EepromPageSize : s.Package.Header.FlashRbfPageSize) = pageSize;
    const std::uint32_t length = pick(0, 3) == 0 ? 0 : pick(1, 5 * pageSize);
    Bytes data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(pick(0, 255));
    s.Package.Regions[r] = RegionBuffer(std::move(data));
    pages[r] = (length + pageSize - 1) / pageSize;
  }

  static const char* const kRegion[] = {"flash", "eeprom", "rbf"};
  // Most schedules stay within what the tool must ride out; some do not.
  const bool anything = pick(0, 4) == 0;
  std::map<std::pair<int, std::uint32_t>, std::set<std::uint32_t>> failed;  // (region, page) -> attempts
  const std::uint32_t faults = pick(0, 12);
  for (std::uint32_t i = 0; i < faults; ++i) {
    const int r = static_cast<int>(pick(0, 2));
    if (pages[r] == 0) continue;
    const std::uint32_t page = pick(0, pages[r] - 1);
    const std::uint32_t attempt = anything ? pick(1, 6) : pick(1, 4);
    if (!failed[{r, page}].insert(attempt).second) continue;  // the first fault given for an attempt wins anyway

    const std::uint32_t pageSize = s.Package.Header.PageSize(kKinds[r]);
    const std::uint32_t answerTimeout = TransferTimeMs(pageSize + 7, 115200) + 3000;
    std::string kind;
    // Late answers are what shift the answers of later pages: give them weight.
    // A delayed answer goes out its delay after it is due (its line time and
    // the device's write time, at most about 45 ms here): up to 950 ms past
    // the time-out stays within a second of it.
    const std::string lateMs = std::to_string(answerTimeout + pick(1, 950));
    const std::string anyDelayMs = std::to_string(pick(0, 1) == 0 ? pick(0, answerTimeout - 50) : answerTimeout + pick(1, 950));
    auto code = [&] {
      std::uint32_t c = pick(0, 255);
      // An acknowledgement or a page-number refusal is no unknown code.
      if (c == blcAckPage || c == blcNakPageNumber) c = 0x7A;
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      return std::string(hex);
    };
    static const char* const kNoise[] = {"00", "FE", "0000", "000000", "0000000000", "00000000000000000000"};
    switch (pick(0, anything ? 13 : 11)) {
      case 0: kind = "no-answer"; break;
      case 1: kind = "nak-checksum"; break;
      case 2: kind = "unknown:" + code(); break;
      case 3: kind = "damaged:check"; break;
      case 4: kind = "damaged:start"; break;
      case 5: kind = "short:" + std::to_string(pick(0, 6)); break;
      case 6:
      case 7: kind = "late:" + lateMs; break;
      case 8: kind = "delayed:" + anyDelayMs; break;
      case 9: kind = "delayed:" + anyDelayMs + ":" + (pick(0, 1) == 0 ? std::string("0x42") : code()); break;
      case 10:
      case 11: kind = std::string("noise:") + kNoise[pick(0, 5)] + (pick(0, 1) == 0 ? "" : ":" + anyDelayMs); break;
      case 12: kind = "late"; s.WithinLimits = false; break;  // held until the next request, however long
      default: kind = "nak-page"; break;
    }
    if (kind == "nak-page" || attempt > 4) s.WithinLimits = false;
    s.Faults.push_back(std::string(kRegion[r]) + ":" + std::to_string(page) + ":" + std::to_string(attempt) + "=" +
                       kind);
  }
  return s;
}

struct RunOutcome {
  CommandResult Result;
  devsim::Record Record;
  std::vector<std::string> Log;
  double Seconds;
  std::vector<BoardFailure> Failures;  // why, as the upgrade told it
};

RunOutcome RunUpgrade(Schedule& s, bool realClock, bool inFlight) {
  test::SharedDeviceClock sharedClock;
  devsim::SimulatorOptions options;
  options.ProtocolVersion = kProtocolVersion;
  for (int r = 0; r < 3; ++r) options.PageSize[kWriteCodes[r]] = s.Package.Header.PageSize(kKinds[r]);
  for (const std::string& f : s.Faults) options.Faults.push_back(devsim::ParseFault(f));
  if (!realClock) options.Clock = sharedClock.DeviceTime();
  if (inFlight) {
    options.EmulateLineTime = true;
    options.WriteTimeMs = kDeviceWriteMs;
  }
  devsim::Simulator sim(options);
  sim.Start();
  sharedClock.Attach(sim);

  test::RecordingHost host;
  host.Port = sim.SlavePath();
  host.Speed = "115200";
  TCOMSocket port(realClock ? CreateSerialPlatform() : sharedClock.ToolPlatform());
  TickClock& clock = realClock ? SystemClock() : static_cast<TickClock&>(sharedClock);
  port.Clock = &clock;
  if (inFlight) port.LineTimeKept = true;
  CommandContext ctx{host, port, clock};

  const auto start = std::chrono::steady_clock::now();
  const CommandResult result = UpgradeDevice(ctx, s.Package, true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sim.Stop();
  return {result, sim.Record(), host.Lines, seconds, host.Failures};
}

std::string Describe(const Schedule& s, const RunOutcome& o) {
  std::ostringstream out;
  out << "page sizes " << s.Package.Header.FlashPageSize << "/" << s.Package.Header.EepromPageSize << "/"
      << s.Package.Header.FlashRbfPageSize << ", region bytes " << s.Package.Regions[0].Size() << "/"
      << s.Package.Regions[1].Size() << "/" << s.Package.Regions[2].Size() << "\nfaults:";
  for (const auto& f : s.Faults) out << " " << f;
  out << "\nlog:\n";
  for (const auto& line : o.Log) out << "  " << line << "\n";
  return out.str();
}

class FaultScheduleTest : public ::testing::TestWithParam<bool> {};

TEST_P(FaultScheduleTest, SuccessMeansEveryPageIsOnTheDeviceAndFaultsWithinLimitsAreRiddenOut) {
  const bool inFlight = GetParam();
  const std::uint64_t runs = EnvNumber("VIREO_FAULT_RUNS", 60);
  const std::uint64_t seed = EnvNumber("VIREO_FAULT_SEED", 2);
  const bool realClock = EnvNumber("VIREO_FAULT_REAL_CLOCK", 0) != 0;
  std::mt19937_64 rng(seed);

  std::uint64_t successes = 0, falseSuccesses = 0, stalls = 0, failuresBeyond = 0, untold = 0;
  std::map<std::string, int> told;
  double longest = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    Schedule s = MakeSchedule(rng);
    // The transfer pads the regions in place: keep what the package holds.
    std::vector<Bytes> padded;
    for (int r = 0; r < 3; ++r) {
      Bytes b = s.Package.Regions[r].Bytes();
      const std::uint32_t pageSize = s.Package.Header.PageSize(kKinds[r]);
      b.resize((b.size() + pageSize - 1) / pageSize * pageSize, 0x00);
      padded.push_back(std::move(b));
    }
    const RunOutcome o = RunUpgrade(s, realClock, inFlight);
    longest = std::max(longest, o.Seconds);
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed) + "\n" + Describe(s, o));

    // A failed upgrade says why, with a line of its log; a success says
    // nothing of a failure.
    if (o.Result == CommandResult::Succeeded) {
      EXPECT_TRUE(o.Failures.empty()) << o.Failures.front().Kind;
    } else if (o.Failures.empty()) {
      ++untold;
      ADD_FAILURE() << "a failed upgrade told no failure";
    } else {
      const BoardFailure& why = o.Failures.front();
      EXPECT_TRUE(IsFailureKind(why.Kind)) << why.Kind;
      EXPECT_NE(std::find(o.Log.begin(), o.Log.end(), why.Line), o.Log.end()) << why.Line;
      if (why.Kind == kFailurePageAttempts) {
        EXPECT_EQ(why.Attempts.size(), static_cast<std::size_t>(kPageAttemptLimit));
      }
      ++told[why.Kind];
    }
    if (o.Result == CommandResult::Succeeded) {
      ++successes;
      bool holdsAll = o.Record.Count(devsim::Outcome::Restart) == 1;
      for (int r = 0; r < 3; ++r) {
        const devsim::RegionImage* image = o.Record.LastRegion(kWriteCodes[r]);
        const Bytes held = image != nullptr ? image->Bytes : Bytes{};
        EXPECT_EQ(held, padded[r]) << "region " << r;
        holdsAll = holdsAll && held == padded[r];
      }
      if (!holdsAll) ++falseSuccesses;
    } else if (s.WithinLimits) {
      ++stalls;
      ADD_FAILURE() << "faults within the limits ended the upgrade";
    } else {
      ++failuresBeyond;
    }
  }
  std::cout << "fault schedules" << (inFlight ? ", answers in flight" : "") << ": " << runs << " runs (seed " << seed
            << (realClock ? ", real clock" : "") << "), " << successes << " succeeded, " << falseSuccesses
            << " false successes, " << stalls << " failed within the limits, " << failuresBeyond
            << " failed beyond them, longest run " << longest << " s; failures told:";
  for (const auto& [kind, count] : told) std::cout << " " << kind << " " << count;
  std::cout << ", untold " << untold << "\n";
}

INSTANTIATE_TEST_SUITE_P(Answers, FaultScheduleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("InFlight") : std::string("AtOnce"); });

}  // namespace
}  // namespace vireo
