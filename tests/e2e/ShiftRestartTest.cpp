// A station killed in the middle of its shift and started again on the same
// journal: its page goes on with the shift's counts, its failures by cause
// and each port's last boards (the ports named by links that point at the
// boards' new pseudo-terminals), as the line's wall screen must.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;

test::Bytes ShiftPackage() {
  test::Bytes flash(384);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return test::PackageBuilder().Header(5, 128, 16, 256).Region(0x01, flash).Region(0x02, test::Bytes(16, 0x5A))
      .Region(0x03, test::Bytes(40, 0x3C)).Trailer().Build();
}

// A shift that began an hour ago, local time: its change is 23 hours away,
// whenever the test runs.
std::string ShiftBeganAnHourAgo() {
  const std::time_t then = std::time(nullptr) - 3600;
  std::tm local{};
  localtime_r(&then, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

std::vector<nlohmann::json> JournalRecords(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

class ShiftRestartTest : public ::testing::Test {
 protected:
  ~ShiftRestartTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  // A board on the fixture behind `link` (the fixture's port name); a
  // failing one has its flash page 1 refused at every attempt.
  void PutBoards(const std::string& link, std::uint32_t boards, bool failing) {
    devsim::SimulatorOptions options;
    options.Boards = boards;
    options.BoardGapMs = 1500;
    if (failing) options.Faults.push_back(devsim::ParseFault("flash:1:*=nak-checksum"));
    sims_.push_back(std::make_unique<devsim::Simulator>(std::move(options)));
    sims_.back()->Start();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(sims_.back()->SlavePath(), link);
  }
  // The station's settings file.
  void Settings(const std::string& text) {
    std::filesystem::create_directories(dir_.Path() + "/config/vireo-boot-loader");
    std::ofstream(dir_.Path() + "/config/vireo-boot-loader/VireoBootLoader.ini") << text;
  }
  // A station run on the fixtures with the settings file; `run` names its stderr's file (each run's own: a page address read
  // from the run before would be no address).
  std::unique_ptr<test::ChildProcess> Station(const std::string& run) {
    const std::vector<std::string> args = {"XDG_CONFIG_HOME=" + dir_.Path() + "/config", "HOME=" + dir_.Path(),
                                           VIREO_BOOT, "upgrade", package_, "--watch", "--log", journal_, "--serve",
                                           "127.0.0.1:0", "--port", good_, "--port", bad_};
    return std::make_unique<test::ChildProcess>("/usr/bin/env", args, dir_.Path() + "/" + run + ".err", false);
  }
  // The page's address, once the station says it.
  static std::string PageUrl(const test::ChildProcess& station) {
    constexpr std::string_view kSaid = "vireo-boot: station page at ";
    for (int i = 0; i < 400; ++i) {
      const std::string err = station.Err();
      if (const std::size_t at = err.find(kSaid); at != std::string::npos && err.find('\n', at) != std::string::npos)
        return err.substr(at + kSaid.size(), err.find('\n', at) - at - kSaid.size());
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  static nlohmann::json Status(const std::string& url) {
    const test::ProgramRun run = test::RunProgram("/usr/bin/curl", {"-s", "--max-time", "10", url + "status"});
    return nlohmann::json::parse(run.Out, nullptr, false);
  }
  // /status once it counts `boards` boards in the shift (a guard against a
  // hang, not a measured time); null when it never does.
  static nlohmann::json StatusAt(const std::string& url, int boards) {
    for (int i = 0; i < 600; ++i) {
      nlohmann::json doc = Status(url);
      if (doc.is_object() && doc["boards"] == boards) return doc;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  test::TempDir dir_;
  std::string package_ = dir_.Write("shift.fw", ShiftPackage());
  std::string journal_ = dir_.Path() + "/journal.jsonl";
  std::string good_ = dir_.Path() + "/fix-1";
  std::string bad_ = dir_.Path() + "/fix-2";
  std::string shift_ = ShiftBeganAnHourAgo();
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

TEST_F(ShiftRestartTest, AKilledStationStartedAgainKeepsTheShiftsCountsAndEachPortsLastBoards) {
  Settings("[Station]\nName=Line 3 wall\nShifts=" + shift_ + "\n");
  PutBoards(good_, 2, false);
  PutBoards(bad_, 1, true);
  auto first = Station("first");
  const std::string url = PageUrl(*first);
  ASSERT_FALSE(url.empty()) << first->Err();
  const nlohmann::json before = StatusAt(url, 3);
  ASSERT_TRUE(before.is_object()) << Status(url).dump() << first->Err();
  EXPECT_EQ(before["shift"]["shifts"], shift_);
  EXPECT_EQ(before["shift"]["start_local"], shift_);
  EXPECT_EQ(before["station"], "Line 3 wall");
  // Killed as a power cut kills it: nothing said, nothing closed.
  first->Signal(SIGKILL);
  first->Wait(10s);
  const std::vector<nlohmann::json> journal = JournalRecords(journal_);
  ASSERT_EQ(journal.size(), 3u);
  // A line a crash cut off in the journal is passed over.
  {
    std::ofstream cut(journal_, std::ios::app);
    cut << "{\"time\":\"20";
  }

  // The next boards on the same fixtures, now other pseudo-terminals.
  PutBoards(good_, 1, false);
  PutBoards(bad_, 1, true);
  auto second = Station("second");
  const std::string again = PageUrl(*second);
  ASSERT_FALSE(again.empty()) << second->Err();
  const nlohmann::json after = StatusAt(again, 5);
  ASSERT_TRUE(after.is_object()) << Status(again).dump() << second->Err();
  EXPECT_EQ(after["passed"], 3);
  EXPECT_EQ(after["failed"], 2);
  EXPECT_EQ(after["interrupted"], 0);
  EXPECT_EQ(after["shift"]["start"], before["shift"]["start"]);
  EXPECT_EQ(after["failures"], nlohmann::json::parse(R"([{"cause":"checksum","count":2}])"));
  const nlohmann::json& good = after["ports"][0];
  const nlohmann::json& bad = after["ports"][1];
  EXPECT_EQ(good["passed"], 3);
  ASSERT_EQ(good["history"].size(), 3u) << good.dump();
  ASSERT_EQ(bad["history"].size(), 2u) << bad.dump();
  // The boards of the first run, as their records name them, then this run's.
  std::vector<std::string> ids;
  for (const nlohmann::json& record : journal) ids.push_back(record["record_id"]);
  for (const nlohmann::json& board : {good["history"][0], good["history"][1], bad["history"][0]}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), board["record_id"].get<std::string>()), ids.end()) << board.dump();
  }
  EXPECT_EQ(good["history"][2]["end"], "passed");
  EXPECT_EQ(good["history"][2]["board"], 1) << "this run's first board";
  EXPECT_EQ(bad["history"][0]["failure"]["cause"], "checksum");
  EXPECT_EQ(bad["failed_in_a_row"], 2) << "the failures before the kill go on counting";
  EXPECT_EQ(bad["last_failure"]["cause"], "checksum");
  EXPECT_EQ(bad["last_failure"]["region"], "flash");
  EXPECT_EQ(bad["last_failure"]["page"], 1);
  EXPECT_EQ(bad["last_failure"]["pages"], 3) << "flash page 1 of 3";
  EXPECT_NE(second->Err().find("vireo-boot: 3 boards of the shift under way read back from " + journal_),
            std::string::npos)
      << second->Err();
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait(20s), 1) << second->Out() << second->Err();
}

// A shift that cannot be read is no station: said, exit 2, nothing sent;
// --shift-start wins over the settings file's [Station] Shifts=.
TEST_F(ShiftRestartTest, AShiftStartThatIsNoTimeIsRefused) {
  PutBoards(good_, 1, false);
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"XDG_CONFIG_HOME=" + dir_.Path() + "/config", "HOME=" + dir_.Path(), VIREO_BOOT,
                               "upgrade", package_, "--port", good_});
    return test::RunProgram("/usr/bin/env", args);
  };
  const struct {
    const char* settings;
    std::vector<std::string> args;
    const char* said;
  } rows[] = {
      {"", {"--watch", "--shift-start", "25:00"}, "--shift-start: shift start \"25:00\" is no time of day"},
      {"", {"--watch", "--shift-start", "6"}, "--shift-start: shift start \"6\" is no time of day"},
      {"", {"--watch", "--shift-start", "06:00,14"}, "--shift-start: shift start \"14\" is no time of day"},
      {"", {"--watch", "--shift-start", "06:00", "--shift-start", "06:00"}, "shift start 06:00 is given twice"},
      {"[Station]\nShifts=06:00;14:00\n", {"--watch"}, "[Station] Shifts in "},
      {"", {"--shift-start", "06:00"}, "--shift-start needs --watch"},
  };
  for (const auto& row : rows) {
    Settings(row.settings);
    const test::ProgramRun refused = run(row.args);
    EXPECT_EQ(refused.Status, 2) << row.said << ": " << refused.Err;
    EXPECT_NE(refused.Err.find(row.said), std::string::npos) << refused.Err;
  }
  EXPECT_EQ(sims_.front()->Restarts(), 0u) << "nothing was sent";
  // The command line's shifts: the file's are not read.
  Settings("[Station]\nShifts=06:00;14:00\n");
  const test::ProgramRun done = run({"--watch", "--count", "1", "--shift-start", "06:00,14:00"});
  EXPECT_EQ(done.Status, 0) << done.Err;
  EXPECT_EQ(sims_.front()->Restarts(), 1u);
}

}  // namespace
}  // namespace vireo
