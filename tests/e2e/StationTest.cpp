// vireo-boot --watch as a production station: simulated boards put on and
// taken off the fixture's ports one after the other, the real program
// noticing each (the bootloader's answer, the port appearing, the
// operator's Enter), upgrading it and waiting for the next. What each board
// holds is read from the device's own record, board by board.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/FaultPlan.h"
#include "devsim/Record.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/PtyPair.h"
#include "support/RunProgram.h"
#include "support/TerminalText.h"
#include "support/TempDir.h"
#include "serial/PortLock.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Flash: 3 pages of 128 bytes; EEPROM: 1 page of 16; flash_rbf: 1 page of 256.
Bytes Flash() {
  Bytes b(384);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 3);
  return b;
}
Bytes StationPackage() {
  return PackageBuilder().Header(5, 128, 16, 256).Region(0x01, Flash()).Region(0x02, Bytes(16, 0xA5))
      .Region(0x03, Bytes(40, 0x3C)).Trailer().Build();
}

// Whether a board's record shows one whole upgrade with the station's package.
::testing::AssertionResult UpgradedOnce(const devsim::Record& record) {
  if (record.Count(devsim::Outcome::Restart) != 1)
    return ::testing::AssertionFailure() << record.Count(devsim::Outcome::Restart) << " restarts";
  const devsim::RegionImage* flash = record.LastRegion(blcCmdWriteFlash);
  const devsim::RegionImage* eeprom = record.LastRegion(blcCmdWriteEeprom);
  if (flash == nullptr || flash->Bytes != Flash()) return ::testing::AssertionFailure() << "flash differs";
  if (eeprom == nullptr || eeprom->Bytes != Bytes(16, 0xA5)) return ::testing::AssertionFailure() << "eeprom differs";
  return ::testing::AssertionSuccess();
}

// The result lines of a port ("Board 2 passed, 0.6 s.") without their times.
Lines BoardResults(const std::string& out, const std::string& port) {
  Lines results;
  for (const std::string& line : test::LinesOf(out)) {
    const std::string prefix = port + ": Board ";
    if (line.rfind(prefix, 0) != 0) continue;
    results.push_back(line.substr(port.size() + 2, line.find(',') - port.size() - 2));
  }
  return results;
}

// Whether stderr (a file) comes to hold `text`, within a guard against a hang.
bool ErrShows(const test::ChildProcess& station, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (station.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<nlohmann::json> Records(const std::string& log) {
  std::vector<nlohmann::json> records;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

class StationTest : public ::testing::Test {
 protected:
  devsim::Simulator& AddBoards(devsim::SimulatorOptions options) {
    sims_.push_back(std::make_unique<devsim::Simulator>(std::move(options)));
    sims_.back()->Start();
    return *sims_.back();
  }
  ~StationTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  std::unique_ptr<test::ChildProcess> Station(std::vector<std::string> args, bool pipeStdin = false) {
    args.insert(args.begin(), {"upgrade", package_, "--watch"});
    return std::make_unique<test::ChildProcess>(VIREO_BOOT, args, dir_.Path() + "/stderr", pipeStdin);
  }

  test::TempDir dir_;
  std::string package_ = dir_.Write("station.fw", StationPackage());
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

// Boards come one after the other on each port, 2 s apart (taken out, the
// next put in); the station upgrades three on each and ends (--count 3),
// leaving the fourth alone. On a slow line (9600 baud, a converter that
// holds each answer 40 ms) the answer to a quick probe after a swap comes
// after the probe's wait, and the next probe's answer after it: the board
// is still found, run once, and its run reads no probe's answer. The same
// for a board whose answers come later than any probe waits (400 ms): the
// answers to every probe it heard are read off before its run begins.
struct StationLine {
  const char* Name;
  int Ports;
  bool Slow;
  unsigned AnswerDelayMs = 0;
};

class AnswerTriggerTest : public StationTest, public ::testing::WithParamInterface<StationLine> {};

TEST_P(AnswerTriggerTest, ThreeBoardsInSequenceOnEachPort) {
  const int ports = GetParam().Ports;
  std::vector<std::string> args = {"--count", "3"};
  if (GetParam().Slow) args.insert(args.end(), {"--speed", "9600"});
  for (int i = 0; i < ports; ++i) {
    devsim::SimulatorOptions options;
    options.Boards = 4;
    options.BoardGapMs = 2000;
    options.EmulateLineTime = GetParam().Slow;
    options.AnswerDelayMs = GetParam().AnswerDelayMs;
    args.insert(args.end(), {"--port", AddBoards(options).SlavePath()});
  }
  auto station = Station(args);
  ASSERT_EQ(station->Wait(120s), 0) << station->Out() << station->Err();
  for (auto& sim : sims_) {
    SCOPED_TRACE(sim->SlavePath());
    EXPECT_EQ(BoardResults(station->Out(), sim->SlavePath()),
              (Lines{"Board 1 passed", "Board 2 passed", "Board 3 passed"}));
    const std::vector<devsim::Record> boards = sim->BoardRecords();
    ASSERT_GE(boards.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
      EXPECT_TRUE(UpgradedOnce(boards[b])) << "board " << b + 1;
      // No answer to the station's questions came in the way of a page.
      EXPECT_EQ(boards[b].Count(devsim::Outcome::Resent), 0u) << "board " << b + 1;
    }
    // The fourth board was never touched beyond the station's questions.
    if (boards.size() == 4) {
      EXPECT_EQ(boards[3].Count(devsim::Outcome::Restart), 0u);
    }
  }
  const Lines out = test::LinesOf(station->Out());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "Station: " + std::to_string(3 * ports) + " passed, 0 failed, 0 interrupted.");
}

INSTANTIATE_TEST_SUITE_P(Ports, AnswerTriggerTest,
                         ::testing::Values(StationLine{"OnePort", 1, false}, StationLine{"TwoPorts", 2, false},
                                           StationLine{"SlowLine", 1, true, 40},
                                           StationLine{"AnswersLaterThanAProbeWaits", 1, false, 400}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A board put in while a request is on the line hears only its tail, and
// takes no request until the line has been quiet 200 ms. The quick
// requests after a swap leave the line such a pause after every burst: the
// board is heard after a burst's requests at most, not left deaf for the
// whole quick spell (and then upgraded once, as any board).
TEST_F(StationTest, ABoardPutInMidRequestIsHeardAfterTheNextQuietPause) {
  devsim::SimulatorOptions options;
  options.Boards = 2;
  options.BoardGapMs = 1500;
  options.ArrivesMidRequest = true;
  devsim::Simulator& sim = AddBoards(options);
  auto station = Station({"--count", "2", "--port", sim.SlavePath()});
  ASSERT_EQ(station->Wait(60s), 0) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), sim.SlavePath()), (Lines{"Board 1 passed", "Board 2 passed"}));
  const std::vector<devsim::Record> boards = sim.BoardRecords();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_TRUE(UpgradedOnce(boards[1]));
  // The bytes board 2 threw away before it first answered: a broken
  // request and what came before the line fell quiet (a burst of 1.5 s at
  // 9600 baud is about 300 bytes).
  std::size_t unheard = 0;
  for (const devsim::RecordedRequest& request : boards[1].Requests) {
    if (request.Result == devsim::Outcome::Version) break;
    unheard += request.Frame.size() + request.Discarded;
  }
  EXPECT_GT(unheard, 0u);
  EXPECT_LE(unheard, 1000u);
}

// With --log, every board gets its record, numbered by the port's counter,
// written before the port waits for the next board.
TEST_F(StationTest, EveryBoardGetsItsRecord) {
  devsim::SimulatorOptions options;
  options.Boards = 3;
  options.BoardGapMs = 1500;
  const std::string port = AddBoards(options).SlavePath();
  const std::string log = dir_.Path() + "/shift.jsonl";
  auto station = Station({"--count", "2", "--log", log, "--operator", "Ann", "--port", port});
  ASSERT_EQ(station->Wait(60s), 0) << station->Out() << station->Err();
  std::vector<nlohmann::json> records;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  for (int board = 1; board <= 2; ++board) {
    const nlohmann::json& r = records[static_cast<std::size_t>(board - 1)];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["board"], board);
    EXPECT_EQ(r["port"], port);
    EXPECT_EQ(r["operator"], "Ann");
    EXPECT_EQ(r["outcome"], "passed");
    EXPECT_EQ(r["regions_sent"], 3);
    EXPECT_EQ(r["protocol_version"], 5);
  }
}

// A board that still answers after its upgrade (it stayed in its bootloader,
// or was never taken out) is not upgraded again: the port must first be a
// second without an answer, also where each answer comes late (a slow
// line). Ctrl-C while the station waits ends it with the boards' result.
class BoardThatStaysTest : public StationTest, public ::testing::WithParamInterface<StationLine> {};

TEST_P(BoardThatStaysTest, IsNeverUpgradedTwiceAndCtrlCBetweenBoardsEndsWithTheirResult) {
  devsim::SimulatorOptions options;
  options.StayAfterRestart = true;
  options.EmulateLineTime = GetParam().Slow;
  options.AnswerDelayMs = GetParam().Slow ? 16 : 0;
  devsim::Simulator& sim = AddBoards(options);
  std::vector<std::string> args = {"--port", sim.SlavePath()};
  if (GetParam().Slow) args.insert(args.end(), {"--speed", "9600"});
  auto station = Station(args);
  ASSERT_FALSE(station->WaitForLineStarting(sim.SlavePath() + ": Board 1 passed").empty()) << station->Out();
  // Seconds of a board answering every question: the port says why it waits.
  const std::string waiting =
      station->WaitForLineStarting(sim.SlavePath() + ": Waiting for board 1 to leave: it still answers after 0:0");
  ASSERT_FALSE(waiting.empty()) << station->Out();
  const std::string needs = "; the next board needs 1 s without an answer.";
  EXPECT_EQ(waiting.substr(waiting.size() - std::min(waiting.size(), needs.size())), needs);
  station->Signal(SIGINT);
  ASSERT_EQ(station->Wait(20s), 0) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), sim.SlavePath()), Lines{"Board 1 passed"});
  EXPECT_EQ(sim.Record().Count(devsim::Outcome::Restart), 1u);
  // It was asked, and answered, all along.
  EXPECT_GE(sim.Record().Count(devsim::Outcome::Version), 6u);
  EXPECT_EQ(test::LinesOf(station->Out()).back(), "Station: 1 passed, 0 failed, 0 interrupted.");
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardThatStaysTest,
                         ::testing::Values(StationLine{"QuickLine", 1, false}, StationLine{"SlowLine", 1, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A board bringing its own USB adapter: its port appears when it is put on
// and disappears after its restart.
TEST_F(StationTest, PlugTriggerFollowsAPortThatComesAndGoes) {
  const std::string link = dir_.Path() + "/ttyBOARD";
  devsim::SimulatorOptions options;
  options.Boards = 2;
  options.BoardGapMs = 1000;
  // Told on the device's thread, the first time within Start, once its pty is made.
  devsim::Simulator* self = nullptr;
  options.OnPresence = [&link, &self](bool present) {
    if (present) {
      std::error_code ec;
      std::filesystem::create_symlink(self->SlavePath(), link, ec);
    } else {
      ::unlink(link.c_str());
    }
  };
  sims_.push_back(std::make_unique<devsim::Simulator>(options));
  self = sims_.back().get();
  self->Start();
  ASSERT_TRUE(std::filesystem::is_symlink(link));

  auto station = Station({"--trigger", "plug", "--count", "2", "--port", link});
  ASSERT_EQ(station->Wait(40s), 0) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), link), (Lines{"Board 1 passed", "Board 2 passed"}));
  const std::vector<devsim::Record> boards = sims_.back()->BoardRecords();
  ASSERT_EQ(boards.size(), 2u);
  for (const devsim::Record& board : boards) EXPECT_TRUE(UpgradedOnce(board));
}

// A board that brings its own USB adapter, pulled out in the middle of its
// flash: the port hangs up, the board fails, and the next board's adapter is
// a new board, whether it is plugged in 2 s later or at once (its link made
// over the old one before the station could see the port gone: the link's
// and the node's appearance differ).
struct PullCase {
  const char* Name;
  bool AtOnce;
};

class PulledAdapterTest : public StationTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(PulledAdapterTest, TheNextAdapterIsANewBoard) {
  const std::string link = dir_.Path() + "/ttyBOARD";
  devsim::Simulator& second = AddBoards({});
  devsim::SimulatorOptions pulled;
  pulled.Faults.push_back(devsim::ParseFault("flash:1:1=vanish"));
  // Told on the device's thread before its pty hangs up.
  pulled.OnPresence = [&link, &second, atOnce = GetParam().AtOnce](bool present) {
    if (present) return;
    if (!atOnce) {
      ::unlink(link.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::create_symlink(second.SlavePath(), link + ".next", ec);
    std::filesystem::rename(link + ".next", link, ec);
  };
  auto first = std::make_unique<devsim::Simulator>(pulled);
  first->Start();
  std::filesystem::create_symlink(first->SlavePath(), link);
  const std::string log = dir_.Path() + "/shift.jsonl";
  auto station = Station({"--trigger", "plug", "--count", "2", "--log", log, "--port", link});
  for (int i = 0; i < 600 && first->Serving(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(first->Serving()) << station->Out() << station->Err();
  if (!GetParam().AtOnce) {
    std::this_thread::sleep_for(2s);
    std::filesystem::create_symlink(second.SlavePath(), link);
  }

  ASSERT_EQ(station->Wait(40s), 1) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), link), (Lines{"Board 1 failed", "Board 2 passed"})) << station->Out();
  EXPECT_TRUE(UpgradedOnce(second.Record()));
  const std::vector<nlohmann::json> records = Records(log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["outcome"], "failed");
  EXPECT_EQ(records[1]["outcome"], "passed");
}

INSTANTIATE_TEST_SUITE_P(Plug, PulledAdapterTest,
                         ::testing::Values(PullCase{"NextTwoSecondsLater", false}, PullCase{"NextAtOnce", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A station stopped (SIGSTOP) while its board was to leave, and let go on
// (SIGCONT) seconds later, cannot know whether what answers is the old board
// or the next: it says so on stdout (a line, or an "unwatched" event with
// --json) and on /status, and waits for the fixture to be seen empty; the
// board is not upgraded again.
class StoppedStationTest : public StationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedStationTest, SaysItCouldNotWatchAndWaitsForAnEmptyFixture) {
  const bool json = GetParam();
  devsim::SimulatorOptions options;
  options.StayAfterRestart = true;
  devsim::Simulator& sim = AddBoards(options);
  const std::string port = sim.SlavePath();
  std::vector<std::string> args = {"--serve", "127.0.0.1:0", "--port", port};
  if (json) args.push_back("--json");
  auto station = Station(args);
  ASSERT_FALSE(station->WaitForLineStarting(json ? "{\"event\":\"result\"" : port + ": Board 1 passed").empty())
      << station->Out();
  std::string url;
  for (int i = 0; i < 200 && url.empty(); ++i) {
    const std::string err = station->Err();
    constexpr std::string_view kSaid = "vireo-boot: station page at ";
    if (const std::size_t at = err.find(kSaid); at != std::string::npos && err.find('\n', at) != std::string::npos)
      url = err.substr(at + kSaid.size(), err.find('\n', at) - at - kSaid.size());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(url.empty()) << station->Err();
  station->Signal(SIGSTOP);
  std::this_thread::sleep_for(5s);
  station->Signal(SIGCONT);

  std::string said;
  if (json) {
    const std::string line = station->WaitForLineStarting("{\"event\":\"unwatched\"");
    ASSERT_FALSE(line.empty()) << station->Out();
    const nlohmann::json event = nlohmann::json::parse(line);
    EXPECT_EQ(event["port"], port);
    EXPECT_EQ(event["board"], 1);
    EXPECT_GE(event["seconds"].get<double>(), 4.0);
    said = event["line"].get<std::string>();
  } else {
    const std::string line = station->WaitForLineStarting(port + ": could not watch the fixture for ");
    ASSERT_FALSE(line.empty()) << station->Out();
    said = line.substr(port.size() + 2);
  }
  EXPECT_EQ(said.rfind("could not watch the fixture for ", 0), 0u) << said;
  const std::string what = " s: take the board out and put it back";
  EXPECT_EQ(said.substr(said.size() - std::min(said.size(), what.size())), what) << said;
  const test::ProgramRun status = test::RunProgram("/usr/bin/curl", {"-s", "--max-time", "10", url + "status"});
  ASSERT_EQ(status.Status, 0) << status.Err;
  const nlohmann::json doc = nlohmann::json::parse(status.Out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << status.Out;
  EXPECT_EQ(doc["ports"][0]["state"], "leaving") << status.Out;
  EXPECT_EQ(doc["ports"][0]["problem"], said) << status.Out;
  // The board answers all along: it is not taken for the next one.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sim.Record().Count(devsim::Outcome::Restart), 1u);
  station->Signal(SIGINT);
  ASSERT_EQ(station->Wait(20s), 0) << station->Out() << station->Err();
  EXPECT_EQ(Occurrences(station->Out(), json ? "\"event\":\"result\"" : ": Board "), 1u) << station->Out();
}

INSTANTIATE_TEST_SUITE_P(Station, StoppedStationTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Json" : "Text"; });

// A number is committed only once its board's record is in the journal. A
// journal made slow (the tests' seam VIREO_TEST_RECORD_PAUSE_MS) holds the
// station between the board's restart and its record; it is killed there.
// Its next start finds the number still reserved, voids it and records it,
// so that no board holds a committed number that no record names; the next
// board gets the next number.
TEST_F(StationTest, AKillBetweenTheBoardsRestartAndItsRecordLeavesItsNumberToBeSettled) {
  const std::string link = dir_.Path() + "/fixture";
  devsim::Simulator& killed = AddBoards({});
  std::filesystem::create_symlink(killed.SlavePath(), link);
  const std::string log = dir_.Path() + "/shift.jsonl";
  const std::vector<std::string> serial = {"--serial", "flash:200:4:bcd", "--serial-file", dir_.Path() + "/serials",
                                           "--log", log, "--count", "1", "--port", link};
  ::setenv("VIREO_TEST_RECORD_PAUSE_MS", "60000", 1);
  auto first = Station(serial);
  ::unsetenv("VIREO_TEST_RECORD_PAUSE_MS");
  ASSERT_TRUE(first->WaitForLine(link + ": Port disconnected.")) << first->Out() << first->Err();
  ASSERT_EQ(killed.Restarts(), 1u);
  // Room for the station to reach its record (and, were the order wrong,
  // to commit the number first).
  std::this_thread::sleep_for(1500ms);
  first->Signal(SIGKILL);
  first->Wait(10s);
  EXPECT_TRUE(Records(log).empty());

  devsim::Simulator& next = AddBoards({});
  std::filesystem::remove(link);
  std::filesystem::create_symlink(next.SlavePath(), link);
  auto second = Station(serial);
  ASSERT_EQ(second->Wait(40s), 0) << second->Out() << second->Err();
  EXPECT_NE(second->Err().find("was left reserved by a run that ended during its board; it is voided"),
            std::string::npos)
      << second->Err();
  const std::vector<nlohmann::json> records = Records(log);
  ASSERT_EQ(records.size(), 2u) << "the killed board's number is named by no record";
  EXPECT_EQ(records[0]["outcome"], "interrupted");
  EXPECT_EQ(records[0]["serial"], "00000001");
  EXPECT_EQ(records[1]["outcome"], "passed");
  EXPECT_EQ(records[1]["serial"], "00000002");
  EXPECT_EQ(next.Record().Count(devsim::Outcome::Restart), 1u);
}

// A journal that cannot take the board's record (the file-size limit, as a
// full disk): the number stays reserved, never committed without the
// record that names it; the port's next start voids it and records it.
TEST_F(StationTest, ARecordThatCannotBeWrittenLeavesItsNumberReserved) {
  const std::string link = dir_.Path() + "/fixture";
  devsim::Simulator& first = AddBoards({});
  std::filesystem::create_symlink(first.SlavePath(), link);
  const std::string log = dir_.Path() + "/shift.jsonl";
  // 4090 bytes under a limit of 4096: the record's write is cut short.
  const std::string before = std::string(4089, 'x') + "\n";
  test::TempDir::WriteTo(log, Bytes(before.begin(), before.end()));
  const std::vector<std::string> serial = {"--serial", "flash:200:4:bcd", "--serial-file", dir_.Path() + "/serials",
                                           "--log", log, "--count", "1", "--port", link};
  std::vector<std::string> limited = {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", VIREO_BOOT, "upgrade", package_,
                                      "--watch"};
  limited.insert(limited.end(), serial.begin(), serial.end());
  const test::ProgramRun run = test::RunProgram("/bin/bash", limited);
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Err.find("serial number 1 stays reserved; the port's next start settles it"), std::string::npos)
      << run.Err;
  EXPECT_EQ(first.Record().Count(devsim::Outcome::Restart), 1u);

  std::filesystem::resize_file(log, 0);
  devsim::Simulator& next = AddBoards({});
  std::filesystem::remove(link);
  std::filesystem::create_symlink(next.SlavePath(), link);
  auto second = Station(serial);
  ASSERT_EQ(second->Wait(40s), 0) << second->Out() << second->Err();
  const std::vector<nlohmann::json> records = Records(log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["outcome"], "interrupted");
  EXPECT_EQ(records[0]["serial"], "00000001");
  EXPECT_EQ(records[1]["outcome"], "passed");
  EXPECT_EQ(records[1]["serial"], "00000002");
}

// A port whose run lock another run holds (a plugged board's port, taken
// for each board) runs nothing on it: stderr says so once, no board is
// counted or recorded, and the port tries again until the lock is free;
// then the board is upgraded as board 1.
TEST_F(StationTest, ARefusedRunLockIsNoBoardAndThePortTriesAgain) {
  const std::string link = dir_.Path() + "/ttyBOARD";
  devsim::SimulatorOptions options;
  options.StayAfterRestart = true;
  const std::string pty = AddBoards(options).SlavePath();
  std::filesystem::create_symlink(pty, link);
  PortLock held;
  ASSERT_TRUE(held.Take(pty));
  ASSERT_TRUE(held.Held());

  const std::string log = dir_.Path() + "/shift.jsonl";
  auto station = Station({"--trigger", "plug", "--count", "1", "--log", log, "--port", link});
  const std::string refusal = "vireo-boot: port " + link + " is held by another Vireo Boot Loader run";
  ASSERT_TRUE(ErrShows(*station, refusal)) << station->Err();
  // Tried again (a try each second), still nothing to count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Records(log).empty());
  held.Release();
  ASSERT_EQ(station->Wait(30s), 0) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), link), Lines{"Board 1 passed"});
  EXPECT_EQ(test::LinesOf(station->Out()).back(), "Station: 1 passed, 0 failed, 0 interrupted.");
  EXPECT_EQ(Occurrences(station->Err(), refusal), 1u) << station->Err();
  EXPECT_EQ(station->Err().find("Board"), std::string::npos) << station->Err();
  const std::vector<nlohmann::json> records = Records(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["board"], 1);
  EXPECT_EQ(records[0]["outcome"], "passed");
}

// A /dev/serial/by-id link that points at another device after the first
// board (the adapter came back as another ttyUSBn): the next board is run
// under the lock of the device the link now opens. While another run holds
// that lock, nothing is sent to the new device; once it is free, the board
// is upgraded and recorded.
TEST_F(StationTest, AReplugToAnotherDeviceIsUpgradedUnderThatDevicesLock) {
  auto first = std::make_unique<devsim::Simulator>(devsim::SimulatorOptions{});
  first->Start();
  devsim::Simulator& second = AddBoards({});
  const std::string link = dir_.Path() + "/usb-FTDI_FT232R_A10KX9-if00-port0";
  std::filesystem::create_symlink(first->SlavePath(), link);
  const std::string log = dir_.Path() + "/shift.jsonl";
  auto station = Station({"--count", "2", "--log", log, "--port", link});
  ASSERT_FALSE(station->WaitForLineStarting(link + ": Board 1 passed").empty()) << station->Out() << station->Err();

  PortLock held;
  ASSERT_TRUE(held.Take(second.SlavePath()));
  const std::string moved = dir_.Path() + "/moved";
  std::filesystem::create_symlink(second.SlavePath(), moved);
  std::filesystem::rename(moved, link);
  // The first adapter is pulled out: its device hangs up and is gone.
  first.reset();
  ASSERT_TRUE(ErrShows(*station, "vireo-boot: port " + link + " is held by another Vireo Boot Loader run"))
      << station->Err();
  EXPECT_EQ(second.Record().Count(devsim::Outcome::Version), 0u);
  // The port unasked sees nothing of the fixture; once it opens, it is
  // another device than the first board's: the first board has left with
  // its adapter, and an answer is the next board.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(second.Record().Count(devsim::Outcome::Version), 0u);
  held.Release();
  ASSERT_EQ(station->Wait(30s), 0) << station->Out() << station->Err();
  EXPECT_EQ(BoardResults(station->Out(), link), (Lines{"Board 1 passed", "Board 2 passed"}));
  EXPECT_TRUE(UpgradedOnce(second.Record()));
  const std::vector<nlohmann::json> records = Records(log);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["board"], 2);
  EXPECT_EQ(records[1]["outcome"], "passed");
}

// The operator's Enter starts the next board; the end of stdin ends the
// station. A failing board is counted and the station goes on: the first
// board refuses a page's checksum five times, the second (the same device
// model, its faults used up) takes every page.
TEST_F(StationTest, EnterTriggerOnStdinAndAFailingBoardDoesNotStopTheStation) {
  devsim::SimulatorOptions options;
  options.StayAfterRestart = true;
  options.Faults.push_back(devsim::ParseFault("flash:0:1-5=nak-checksum"));
  devsim::Simulator& sim = AddBoards(options);
  const std::string port = sim.SlavePath();
  auto station = Station({"--trigger", "enter", "--port", port}, true);
  station->WriteStdin("\n");
  ASSERT_FALSE(station->WaitForLineStarting(port + ": Board 1 failed").empty()) << station->Out();
  station->WriteStdin("\n");
  ASSERT_FALSE(station->WaitForLineStarting(port + ": Board 2 passed").empty()) << station->Out();
  station->CloseStdin();
  ASSERT_EQ(station->Wait(20s), 1) << station->Out() << station->Err();
  EXPECT_EQ(sim.Record().Count(devsim::Outcome::Restart), 1u);
  EXPECT_EQ(test::LinesOf(station->Out()).back(), "Station: 1 passed, 1 failed, 0 interrupted.");
}

// A signal during a board stops it between two pages as it stops a single
// run: the board is interrupted, never restarted, and the station ends with
// 128 + the signal's number; the result line, the summary, the board's
// record and the exit status agree. A second SIGINT or SIGTERM during a wait
// for an answer that never comes cuts that wait short and skips nothing.
struct SignalCase {
  std::string Name;
  std::vector<std::string> Faults;
  std::vector<int> Signals;
  int Status;
  const char* SignalName;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.Name; }

class SignalDuringABoardTest : public StationTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringABoardTest, TheBoardIsInterruptedRecordedAndSummed) {
  const SignalCase& c = GetParam();
  devsim::SimulatorOptions options;
  options.WriteTimeMs = 400;
  for (const std::string& fault : c.Faults) options.Faults.push_back(devsim::ParseFault(fault));
  devsim::Simulator& sim = AddBoards(options);
  const std::string port = sim.SlavePath();
  const std::string log = dir_.Path() + "/shift.jsonl";
  auto station = Station({"--log", log, "--port", port});
  ASSERT_TRUE(station->WaitForLine(port + ":    Sending page: 2/3...")) << station->Out();
  for (std::size_t i = 0; i < c.Signals.size(); ++i) {
    // One at a time: a signal sent while the same one is pending merges with it.
    for (int tries = 0; tries < 1000 && i > 0 && station->SignalPending(c.Signals[i - 1]); ++tries) ::usleep(1000);
    station->Signal(c.Signals[i]);
  }
  ASSERT_EQ(station->Wait(20s), c.Status) << station->Out() << station->Err();
  const Lines out = test::LinesOf(station->Out());
  const auto result = std::find_if(out.begin(), out.end(),
                                   [&](const std::string& l) { return l.rfind(port + ": Board 1 ", 0) == 0; });
  ASSERT_NE(result, out.end()) << station->Out();
  EXPECT_EQ(BoardResults(station->Out(), port), Lines{"Board 1 interrupted"});
  EXPECT_EQ(*(result - 1), port + ": Port disconnected.");
  EXPECT_EQ(out.back(), "Station: 0 passed, 0 failed, 1 interrupted.");
  EXPECT_EQ(sim.Record().Count(devsim::Outcome::Restart), 0u);
  EXPECT_NE(station->Err().find(std::string("interrupted by ") + c.SignalName), std::string::npos) << station->Err();
  std::ifstream in(log);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "interrupted");
  EXPECT_EQ(records[0]["exit"], c.Status);
  EXPECT_EQ(records[0]["board"], 1);
}

// The answer to flash page 2 is lost: the tool sits in its 3-second wait.
const std::vector<std::string> kLostAnswer = {"flash:1:1=no-answer"};

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalDuringABoardTest,
    ::testing::Values(SignalCase{"Sigint", {}, {SIGINT}, 130, "SIGINT"},
                      SignalCase{"Sigterm", {}, {SIGTERM}, 143, "SIGTERM"},
                      // A dropped SSH session.
                      SignalCase{"Sighup", {}, {SIGHUP}, 129, "SIGHUP"},
                      SignalCase{"SecondSigintDuringALostAnswer", kLostAnswer, {SIGINT, SIGINT}, 130, "SIGINT"},
                      SignalCase{"SecondSigtermDuringALostAnswer", kLostAnswer, {SIGTERM, SIGTERM}, 143, "SIGTERM"},
                      SignalCase{"SigtermThenSigintDuringALostAnswer", kLostAnswer, {SIGTERM, SIGINT}, 143, "SIGTERM"}),
    [](const auto& info) { return info.param.Name; });

// With --json each board's events are those of a run on several ports, with
// the board's number; `end` is the last object.
TEST_F(StationTest, JsonEventsCarryTheBoardNumber) {
  devsim::SimulatorOptions options;
  options.Boards = 2;
  options.BoardGapMs = 2000;
  const std::string port = AddBoards(options).SlavePath();
  auto station = Station({"--count", "2", "--json", "--port", port});
  ASSERT_EQ(station->Wait(30s), 0) << station->Out() << station->Err();
  std::vector<int> resultBoards;
  std::string last;
  for (const std::string& line : test::LinesOf(station->Out())) {
    last = line;
    if (line.find("\"event\":\"result\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"outcome\":\"succeeded\""), std::string::npos) << line;
    const auto at = line.find("\"board\":");
    ASSERT_NE(at, std::string::npos) << line;
    resultBoards.push_back(std::atoi(line.c_str() + at + 8));
  }
  EXPECT_EQ(resultBoards, (std::vector<int>{1, 2}));
  EXPECT_EQ(last.rfind("{\"event\":\"end\"", 0), 0u) << last;
  EXPECT_NE(last.find("\"exit\":0"), std::string::npos) << last;
}

// On a terminal, stderr shows the station's status in place: a header with
// the counts and one line a port; stdout keeps its plain lines.
TEST_F(StationTest, StatusOnATerminal) {
  devsim::SimulatorOptions options;
  const std::string port = AddBoards(options).SlavePath();
  test::PtyPair terminal;
  std::string command = test::ShellQuote(VIREO_BOOT);
  for (const std::string& arg : {std::string("upgrade"), package_, std::string("--watch"), std::string("--count"),
                                 std::string("1"), std::string("--port"), port})
    command += " " + test::ShellQuote(arg);
  command += " 2>" + test::ShellQuote(terminal.Path()) + " </dev/null";
  const test::ProgramRun run = test::RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(run.Status, 0) << run.Out;
  const Bytes drawn = terminal.Receive(1 << 20, std::chrono::milliseconds(300));
  const std::string text(drawn.begin(), drawn.end());
  EXPECT_EQ(run.Out.find('\033'), std::string::npos);
  EXPECT_NE(text.find("Station: 0 passed, 0 failed"), std::string::npos) << text;
  EXPECT_NE(text.find(port + "  board 1: flash "), std::string::npos) << text;
  EXPECT_NE(text.find("  [0 passed, 0 failed]"), std::string::npos) << text;
  // Erased at the end: up two lines.
  const std::string erase = "\033[2A\r\033[J";
  ASSERT_GE(text.size(), erase.size());
  EXPECT_EQ(text.substr(text.size() - erase.size()), erase);
}

// A terminal narrower than the status (a by-id port name as long as a real
// one): every line drawn is cut to the terminal's width less one column, so
// no line wraps and no redraw leaves copies behind; and one board makes no
// rate ("boards/h" says nothing after one board).
TEST_F(StationTest, StatusLinesFitANarrowTerminalAndNoRateAfterOneBoard) {
  devsim::SimulatorOptions options;
  options.Boards = 2;
  options.BoardGapMs = 1500;
  const std::string pty = AddBoards(options).SlavePath();
  const std::string port = dir_.Path() + "/usb-FTDI_FT232R_USB_UART_A10KX9QZ-if00-port0";
  std::filesystem::create_symlink(pty, port);
  test::PtyPair terminal;
  constexpr int kColumns = 50;
  ASSERT_TRUE(terminal.SetColumns(kColumns));
  std::string command = test::ShellQuote(VIREO_BOOT);
  for (const std::string& arg : {std::string("upgrade"), package_, std::string("--watch"), std::string("--count"),
                                 std::string("2"), std::string("--port"), port})
    command += " " + test::ShellQuote(arg);
  command += " 2>" + test::ShellQuote(terminal.Path()) + " </dev/null";
  const test::ProgramRun run = test::RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(run.Status, 0) << run.Out;
  const Bytes drawn = terminal.Receive(1 << 20, std::chrono::milliseconds(300));
  const std::string text(drawn.begin(), drawn.end());
  EXPECT_NE(text.find("Station: 1 passed, 0 failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("boards/h"), std::string::npos) << text;
  const std::vector<std::string> shown = test::ShownLines(text);
  for (const std::string& line : shown) EXPECT_LT(line.size(), static_cast<std::size_t>(kColumns)) << line;
  EXPECT_GT(shown.size(), 2u);
}

// Options that make no station are refused before anything is read or sent.
struct UsageCase {
  std::string Name;
  std::vector<std::string> Args;
};

class StationUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StationUsageTest, RefusedWithExitTwo) {
  test::TempDir dir;
  std::vector<std::string> args = {"upgrade", dir.Path() + "/missing.fw", "--port", "/dev/null"};
  for (const std::string& a : GetParam().Args) args.push_back(a);
  const test::ProgramRun run = test::RunProgram(VIREO_BOOT, args);
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
  EXPECT_FALSE(run.Err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationUsageTest,
    ::testing::Values(UsageCase{"AnswerWithLira17", {"--watch", "--programmer", "lira17", "--trigger", "answer"}},
                      UsageCase{"TriggerWithoutWatch", {"--trigger", "plug"}},
                      UsageCase{"CountWithoutWatch", {"--count", "2"}},
                      UsageCase{"UnknownTrigger", {"--watch", "--trigger", "button"}},
                      UsageCase{"CountZero", {"--watch", "--count", "0"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace vireo
