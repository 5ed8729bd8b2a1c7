// A line of stations sharing one database (the throwaway PostgreSQL server of
// the test command): several vireo-boot stations, each on ports of its own
// served by vireo-devsim programs of several boards, store their records in
// the database through their journals and take every board's serial number
// from one counter. A station killed in the middle of a board, the database
// stopped in the middle of a shift: what the database, the journals and the
// boards themselves hold afterwards is checked against each other.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/Record.h"
#include "records/LineView.h"
#include "records/RecordDatabase.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"
#include "upgrade/BootFrame.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using namespace std::chrono_literals;

// Flash: 3 pages of 128 bytes; the serial number goes at byte 200 (page 1),
// packed BCD in 4 bytes.
constexpr std::size_t kSerialOffset = 200;
const char* const kSerialOption = "flash:200:4:bcd";
// An operator's name that would end a statement and drop a table if any SQL
// were made of it.
const char* const kOperator = "O'Brien\"); DROP TABLE vireo_records; --";

Bytes Flash() {
  Bytes b(384);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}
Bytes LinePackage() {
  return PackageBuilder().Header(5, 128, 16, 256).Region(0x01, Flash()).Region(0x02, Bytes(16, 0x5A))
      .Region(0x03, Bytes(40, 0x3C)).Trailer().Build();
}

// The 8 decimal digits of the packed BCD at the serial's place in a board's
// flash; empty when the board got no whole flash.
std::string SerialHeldBy(const devsim::Record& board) {
  const devsim::RegionImage* flash = board.LastRegion(blcCmdWriteFlash);
  if (flash == nullptr || flash->Bytes.size() < kSerialOffset + 4) return {};
  std::string digits;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t b = flash->Bytes[kSerialOffset + i];
    digits += static_cast<char>('0' + (b >> 4));
    digits += static_cast<char>('0' + (b & 0x0F));
  }
  return digits;
}

// Whether the flash a board holds is the package's but for the serial's 4 bytes.
bool OnlyTheSerialDiffers(const devsim::Record& board) {
  const devsim::RegionImage* flash = board.LastRegion(blcCmdWriteFlash);
  if (flash == nullptr) return false;
  Bytes expected = Flash();
  std::copy_n(flash->Bytes.begin() + kSerialOffset, 4, expected.begin() + kSerialOffset);
  return flash->Bytes == expected;
}

std::vector<nlohmann::json> JournalRecords(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// One simulated fixture port: vireo-devsim serving `boards` boards one after
// the other on a pty reached through a link of a fixed name, 2.5 s apart (the
// station counts a new board after 1 s without an answer; the rest is room
// for a loaded machine).
struct FixturePort {
  std::string Link;
  std::string RecordPath;
  int Boards = 0;
  std::unique_ptr<test::ChildProcess> Device;
  // The record of board `k` (from 1), written once its restart was asked.
  std::string BoardRecordPath(int k) const { return RecordPath + "." + std::to_string(k); }
  bool AllDone() const { return Exists(BoardRecordPath(Boards)); }
};

class LineStationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<test::TestDatabase> made = test::TestDatabase::Make()) database_.emplace(std::move(*made));
    if (!database_) GTEST_SKIP() << "no database server for the tests (VIREO_TEST_DB): the test command starts one";
    ASSERT_FALSE(database_->Name().empty()) << "cannot make a database on the test server";
    ::setenv("VIREO_DB_PASSWORD", database_->Password().c_str(), 1);
    // A run without --log keeps its journal in the test's folder.
    ::setenv("XDG_STATE_HOME", (dir_.Path() + "/state").c_str(), 1);
    const test::ProgramRun init = test::RunProgram(VIREO_BOOT, {"db", "init", "--db", database_->Connection()});
    ASSERT_EQ(init.Status, 0) << init.Out << init.Err;
  }

  FixturePort& AddPort(const std::string& name, int boards, std::vector<std::string> extra = {}) {
    auto port = std::make_unique<FixturePort>();
    port->Link = dir_.Path() + "/" + name;
    port->RecordPath = dir_.Path() + "/" + name + ".record";
    port->Boards = boards;
    std::vector<std::string> args = {"--link", port->Link, "--record", port->RecordPath, "--boards",
                                     std::to_string(boards), "--board-gap-ms", "2500", "--timeout-s", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    port->Device = std::make_unique<test::ChildProcess>(VIREO_DEVSIM_PROGRAM, args, port->RecordPath + ".err");
    EXPECT_FALSE(port->Device->FirstLine().empty()) << port->Device->Err();
    ports_.push_back(std::move(port));
    return *ports_.back();
  }

  std::unique_ptr<test::ChildProcess> Station(const std::string& name, const std::vector<FixturePort*>& ports,
                                              const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"upgrade", package_, "--watch", "--quiet", "--db", database_->Connection(),
                                     "--log", Journal(name), "--operator", kOperator};
    for (const FixturePort* port : ports) args.insert(args.end(), {"--port", port->Link});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildProcess>(VIREO_BOOT, args, dir_.Path() + "/" + name + ".err." +
                                                                      std::to_string(++started_));
  }
  std::string Journal(const std::string& station) const { return dir_.Path() + "/" + station + ".jsonl"; }

  // Waits (a guard against a hang, not a measure) until every port's boards are done.
  bool AllBoardsDone(std::chrono::seconds bound = 90s) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (std::all_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->AllDone(); })) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The ports whose boards are not all done, each with the boards it has
  // done: what to look at when AllBoardsDone has given up.
  std::string PortsNotDone() const {
    std::string text;
    for (const auto& p : ports_) {
      if (p->AllDone()) continue;
      int done = 0;
      while (done < p->Boards && Exists(p->BoardRecordPath(done + 1))) ++done;
      text += p->Link + ": " + std::to_string(done) + " of " + std::to_string(p->Boards) + " boards done\n";
    }
    return text;
  }

  std::optional<test::TestDatabase> database_;
  test::TempDir dir_;
  std::string package_ = dir_.Write("line.fw", LinePackage());
  std::vector<std::unique_ptr<FixturePort>> ports_;
  int started_ = 0;
};

// 4 stations of 4 ports each, 3 boards a port, one counter. Station 1 is
// killed (SIGKILL) in the middle of its second board on its first port and
// started again.
TEST_F(LineStationsTest, FourStationsShareOneCounterThroughAKilledStation) {
  constexpr int kStations = 4, kPortsEach = 4, kBoards = 3;
  std::vector<std::vector<FixturePort*>> stationPorts(kStations);
  for (int s = 0; s < kStations; ++s) {
    for (int p = 0; p < kPortsEach; ++p) {
      // The killed station's boards take their time over each page, so that
      // the kill lands inside a board.
      std::vector<std::string> slow;
      if (s == 0) slow = {"--write-ms", "60"};
      stationPorts[s].push_back(
          &AddPort("s" + std::to_string(s + 1) + "p" + std::to_string(p + 1), kBoards, slow));
    }
  }
  const std::vector<std::string> serial = {"--serial", kSerialOption, "--serial-counter", "line-42",
                                           "--serial-first", "1000"};
  std::vector<std::unique_ptr<test::ChildProcess>> stations;
  for (int s = 0; s < kStations; ++s) stations.push_back(Station("station" + std::to_string(s + 1), stationPorts[s], serial));

  // Station 1's first port: board 1 ends, board 2 begins ("Connecting...."
  // comes after its number was reserved), and the station dies.
  const std::string first = stationPorts[0][0]->Link;
  ASSERT_FALSE(stations[0]->WaitForLineStarting(first + ": Board 1 ", 60s).empty()) << stations[0]->Err();
  ASSERT_FALSE(stations[0]->WaitForLineStarting(first + ": Connecting", 30s).empty())
      << stations[0]->Out() << stations[0]->Err();
  stations[0]->Signal(SIGKILL);
  stations[0]->Wait();
  stations[0] = Station("station1", stationPorts[0], serial);

  if (!AllBoardsDone()) {
    std::string told;
    for (std::size_t s = 0; s < stations.size(); ++s)
      told += "station" + std::to_string(s + 1) + ":\n" + stations[s]->Out() + stations[s]->Err();
    FAIL() << PortsNotDone() << told;
  }
  for (auto& station : stations) station->Signal(SIGINT);
  for (auto& station : stations) EXPECT_EQ(station->Wait(60s), 0) << station->Err();

  // Every number handed out is settled: none is left reserved.
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_serials WHERE state = 'reserved'"), "0");
  // The committed numbers: one a board, each in exactly one passed record.
  const std::vector<std::string> committed = database_->Rows(
      "SELECT lpad(\"value\"::text, 8, '0') FROM vireo_serials WHERE counter = 'line-42' AND state = 'committed' "
      "ORDER BY 1");
  const std::vector<std::string> passedSerials = database_->Rows(
      "SELECT serial FROM vireo_records WHERE outcome = 'passed' AND serial_counter = 'line-42' ORDER BY 1");
  EXPECT_EQ(passedSerials, committed);
  EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), committed.size());

  // The killed station's numbers under way are voided (at least the first
  // port's), each with a record that says so.
  const std::vector<std::string> voided = database_->Rows(
      "SELECT lpad(\"value\"::text, 8, '0') || ' ' || port FROM vireo_serials WHERE state = 'voided' ORDER BY 1");
  EXPECT_GE(voided.size(), 1u);
  EXPECT_LE(voided.size(), static_cast<std::size_t>(kPortsEach));
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_serials WHERE state = 'voided' AND port = '" + first + "'"),
            "1");
  std::set<std::string> voidedNumbers;
  for (const std::string& number : voided) {
    const std::string serial = number.substr(0, 8);
    voidedNumbers.insert(serial);
    EXPECT_EQ(database_->Value("SELECT outcome || ' ' || port FROM vireo_records WHERE serial = '" + serial + "'"),
              "interrupted " + number.substr(9));
    EXPECT_EQ(std::count(committed.begin(), committed.end(), serial), 0);
  }

  // Each board holds a number of its own, and nothing else changed. A board
  // holds the number its passed record names, or, when the kill fell
  // between the device's last answer and the station's record of it, a
  // voided one: the station could not know the board was done, and a voided
  // number is never handed out again.
  std::vector<std::string> held;
  for (const auto& port : ports_) {
    for (int k = 1; k <= kBoards; ++k) {
      const devsim::Record board = devsim::ReadRecordFile(port->BoardRecordPath(k));
      EXPECT_TRUE(OnlyTheSerialDiffers(board)) << port->Link << " board " << k;
      held.push_back(SerialHeldBy(board));
    }
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()).size(), held.size()) << "two boards hold one number";
  std::vector<std::string> heldButNotCommitted;
  std::set_difference(held.begin(), held.end(), committed.begin(), committed.end(),
                      std::back_inserter(heldButNotCommitted));
  EXPECT_EQ(held.size() - heldButNotCommitted.size(), committed.size()) << "a committed number on no board";
  for (const std::string& number : heldButNotCommitted) {
    EXPECT_EQ(voidedNumbers.count(number), 1u) << number << " is on a board, neither committed nor voided";
  }

  // The journals and the database hold the same records, each once.
  std::multiset<std::string> journalIds;
  for (int s = 0; s < kStations; ++s) {
    for (const nlohmann::json& record : JournalRecords(Journal("station" + std::to_string(s + 1)))) {
      journalIds.insert(record["record_id"].get<std::string>());
    }
  }
  const std::vector<std::string> databaseIds = database_->Rows("SELECT record_id FROM vireo_records");
  EXPECT_EQ(journalIds, std::multiset<std::string>(databaseIds.begin(), databaseIds.end()));
  EXPECT_EQ(std::set<std::string>(journalIds.begin(), journalIds.end()).size(), journalIds.size());

  std::printf("line of stations: %zu boards hold distinct numbers, %zu numbers committed, %zu voided, %zu records in "
              "the journals, %zu in the database\n",
              held.size(), committed.size(), voided.size(), journalIds.size(), databaseIds.size());

  // The operator's name is text in the records; the table it names is there.
  EXPECT_EQ(database_->Rows("SELECT DISTINCT operator FROM vireo_records"), std::vector<std::string>{kOperator});
}

// A station with --db reports its life while it runs (every 5 s, from the
// sender's thread): what it runs, its ports and counts. Killed with
// SIGKILL, its report stands still and the line view calls it "not
// reporting" once 30 s have passed (last_seen set back here: no test waits
// 30 s); started again and stopped with Ctrl-C, its newest run says it
// ended. The view counts the station's boards from its records, both runs'.
TEST_F(LineStationsTest, AStationReportsItsLifeAndAKilledOneFallsSilent) {
  FixturePort& first = AddPort("life-a", 2);
  auto station = Station("life", {&first}, {});
  const auto waitFor = [&](const std::string& sql, const std::string& wanted) {
    const auto until = std::chrono::steady_clock::now() + 60s;  // a guard against a hang, not a measure
    std::string got;
    while (std::chrono::steady_clock::now() < until) {
      got = database_->Value(sql);
      if (got == wanted) return got;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  ASSERT_EQ(waitFor("SELECT COUNT(*) FROM vireo_station_life", "1"), "1") << station->Err();
  ASSERT_TRUE(AllBoardsDone()) << PortsNotDone() << station->Err();
  ASSERT_EQ(waitFor("SELECT passed FROM vireo_station_life", "2"), "2") << station->Err();
  const std::string host = database_->Value("SELECT DISTINCT station FROM vireo_records");
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(database_->Value("SELECT station || '|' || host || '|' || command || '|' || \"file\" || '|' || "
                             "length(file_sha256) || '|' || state FROM vireo_station_life"),
            host + "|" + host + "|upgrade|" + package_ + "|64|running");
  EXPECT_EQ(database_->Value("SELECT operator FROM vireo_station_life"), kOperator);
  // The counts are the shift's (the day's here, no Shifts=), and its start
  // goes with them: before the run's start, in UTC.
  const std::string shiftStart = database_->Value("SELECT shift_start FROM vireo_station_life");
  EXPECT_EQ(shiftStart.size(), 24u) << shiftStart;
  EXPECT_EQ(shiftStart.substr(shiftStart.empty() ? 0 : shiftStart.size() - 1), "Z") << shiftStart;
  EXPECT_EQ(database_->Value("SELECT shift_start <= started FROM vireo_station_life"), "t");
  const nlohmann::json ports = nlohmann::json::parse(database_->Value("SELECT ports FROM vireo_station_life"));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["name"], first.Link);
  EXPECT_EQ(ports[0]["passed"], 2);

  station->Signal(SIGKILL);
  station->Wait();
  EXPECT_EQ(database_->Value("SELECT state FROM vireo_station_life"), "running");
  database_->Value("UPDATE vireo_station_life SET last_seen = last_seen - INTERVAL '31 seconds'");
  const records::LineSpan always{"2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", ""};
  auto viewer = records::RecordDatabase::Connect({database_->Connection(), database_->Password()});
  viewer->CheckSchema();
  records::LineView view = records::ReadLineView(*viewer, always);
  ASSERT_EQ(view.Stations.size(), 1u);
  EXPECT_EQ(view.Stations[0].State, "not_reporting");
  EXPECT_EQ(view.Stations[0].Passed, 2);

  FixturePort& second = AddPort("life-b", 2);
  station = Station("life", {&second}, {});
  ASSERT_EQ(waitFor("SELECT COUNT(*) FROM vireo_station_life", "2"), "2") << station->Err();
  ASSERT_TRUE(AllBoardsDone()) << PortsNotDone() << station->Err();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(60s), 0) << station->Err();
  EXPECT_EQ(database_->Rows("SELECT state FROM vireo_station_life ORDER BY last_seen"),
            (std::vector<std::string>{"running", "ended"}));
  view = records::ReadLineView(*viewer, always);
  ASSERT_EQ(view.Stations.size(), 1u);
  EXPECT_EQ(view.Stations[0].State, "ended");
  EXPECT_EQ(view.Stations[0].Passed, 4);
  ASSERT_EQ(view.Stations[0].Ports.size(), 2u);  // the newest run's port, and the first run's from its records
  EXPECT_EQ(view.Stations[0].Ports[0].Name, second.Link);
  EXPECT_EQ(view.Stations[0].Ports[0].State, "ended");
}

// What the line's set-up gets wrong is refused before any device is touched,
// with a clear message and exit status 2: the device hears nothing.
TEST_F(LineStationsTest, WrongSetUpsAreRefusedBeforeAnyDeviceIsTouched) {
  // A counter used up by one board that passed.
  {
    FixturePort& port = AddPort("used", 1);
    const test::ProgramRun run =
        test::RunProgram(VIREO_BOOT, {"upgrade", package_, "--port", port.Link, "--db", database_->Connection(),
                                      "--log", Journal("used"), "--serial", kSerialOption, "--serial-counter", "short", "--serial-first", "7",
                                      "--serial-last", "7"});
    ASSERT_EQ(run.Status, 0) << run.Err;
  }
  const std::string newer = "newer_" + database_->Name();
  ASSERT_TRUE(database_->Rows("CREATE DATABASE " + newer).empty());
  struct Case {
    const char* Name;
    std::vector<std::string> Args;  // after "upgrade PACKAGE --port PORT"
    std::string Password;           // VIREO_DB_PASSWORD
    const char* Says;
  };
  const std::string good = database_->Connection();
  std::string newerConnection = good;
  newerConnection.replace(newerConnection.find(database_->Name()), database_->Name().size(), newer);
  std::string missingConnection = good;
  missingConnection.replace(missingConnection.find(database_->Name()), database_->Name().size(), "no_" + newer);
  const std::vector<Case> cases = {
      {"no such driver", {"--db", "Driver={No Such ODBC Driver};Server=127.0.0.1;Database=x;"}, "pw",
       "no ODBC data source or driver of that name"},
      {"no such database", {"--db", missingConnection}, database_->Password(), "does not exist"},
      {"refused login", {"--db", good}, "not-the-password-42", "password authentication failed"},
      {"a newer schema", {"--db", newerConnection}, database_->Password(), "newer"},
      {"counter used up", {"--db", good, "--serial", kSerialOption, "--serial-counter", "short", "--serial-last", "7"},
       database_->Password(), "used up"},
      {"serial outside the region", {"--db", good, "--serial", "flash:382:4:le"}, database_->Password(),
       "past its end"},
      {"serial too large for its size", {"--db", good, "--serial", "eeprom:0:1:bcd", "--serial-first", "100"},
       database_->Password(), "--serial eeprom:0:1:bcd"},
      {"serial without a counter's place", {"--serial", kSerialOption}, database_->Password(), "--serial-file"},
      // The password where every user sees it (ps): never taken.
      {"password in --db", {"--db", good + "PWD={" + database_->Password() + "};"}, database_->Password(),
       "names a password"},
      // What the database could never keep.
      {"first number beyond BIGINT", {"--db", good, "--serial", "flash:200:8:le", "--serial-first",
                                      "9223372036854775807"}, database_->Password(), "--serial-first"},
      {"counter name longer than its column", {"--db", good, "--serial", kSerialOption, "--serial-counter",
                                               std::string(300, 'c')}, database_->Password(), "255 at most"},
  };
  // The newer version's tables: made by this one, then marked as a later one's.
  ::setenv("VIREO_DB_PASSWORD", database_->Password().c_str(), 1);
  ASSERT_EQ(test::RunProgram(VIREO_BOOT, {"db", "init", "--db", newerConnection}).Status, 0);
  ASSERT_TRUE(test::RunProgram("/usr/bin/env", {"PGPASSWORD=" + database_->Password(), "psql", "-X", "-q", "-h",
                                                test::ConnectionPart(good, "Server"), "-p",
                                                test::ConnectionPart(good, "Port"), "-U",
                                                test::ConnectionPart(good, "Uid"), "-d", newer, "-c",
                                                "UPDATE vireo_schema SET version = 99"})
                  .Status == 0);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    FixturePort& port = AddPort(std::string("refused-") + std::to_string(ports_.size()), 1);
    ::setenv("VIREO_DB_PASSWORD", test.Password.c_str(), 1);
    std::vector<std::string> args = {"upgrade", package_, "--port", port.Link};
    args.insert(args.end(), test.Args.begin(), test.Args.end());
    const test::ProgramRun run = test::RunProgram(VIREO_BOOT, args);
    EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
    EXPECT_NE(run.Err.find(test.Says), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find(test.Password), std::string::npos) << run.Err;
    port.Device->Signal(SIGTERM);
    port.Device->Wait();
    EXPECT_TRUE(devsim::ReadRecordFile(port.RecordPath).Requests.empty()) << "the device heard a request";
  }
  ::setenv("VIREO_DB_PASSWORD", database_->Password().c_str(), 1);
  database_->Rows("DROP DATABASE " + newer + " WITH (FORCE)");

  // Ports whose names the database could never keep (with --serial, a
  // reservation names its port), and a user that may not write: refused
  // too, before any device is touched, rather than waiting for ever.
  std::filesystem::create_directories(dir_.Path() + "/" + std::string(150, 'd'));
  struct PortCase {
    const char* Name;
    std::string Port;  // under the test's folder
    std::string Says;
  };
  const std::vector<PortCase> portCases = {
      {"port name longer than its column", std::string(150, 'd') + "/" + std::string(150, 'p'), "255 at most"},
      {"port name that is not UTF-8", "port-\xFF\xFE", "is not UTF-8"},
      {"a read-only user", "read-only", "may not write"},
  };
  for (const PortCase& test : portCases) {
    SCOPED_TRACE(test.Name);
    const bool readOnly = test.Port == "read-only";
    if (readOnly) {
      ASSERT_TRUE(database_->Rows("REVOKE INSERT, UPDATE, DELETE ON vireo_counters, vireo_serials, vireo_records "
                                  "FROM " + test::ConnectionPart(good, "Uid")).empty());
    }
    FixturePort& port = AddPort(test.Port, 1);
    std::vector<std::string> args = {"upgrade", package_, "--port", port.Link, "--db", good, "--log",
                                     Journal("refused")};
    if (!readOnly) args.insert(args.end(), {"--serial", kSerialOption});
    const test::ProgramRun run = test::RunProgram(VIREO_BOOT, args);
    EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
    EXPECT_NE(run.Err.find(test.Says), std::string::npos) << run.Err;
    port.Device->Signal(SIGTERM);
    port.Device->Wait();
    EXPECT_TRUE(devsim::ReadRecordFile(port.RecordPath).Requests.empty()) << "the device heard a request";
  }
}

// Names with SQL in them (the port's, the operator's) are stored as text.
TEST_F(LineStationsTest, SqlInNamesIsStoredAsText) {
  FixturePort& port = AddPort("p'); DELETE FROM vireo_serials; --", 1);
  const test::ProgramRun run = test::RunProgram(
      VIREO_BOOT, {"upgrade", package_, "--port", port.Link, "--db", database_->Connection(), "--log", Journal("sql"),
                   "--operator", kOperator,
                   "--serial", kSerialOption, "--serial-counter", "q'uote"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(database_->Value("SELECT port || '|' || operator || '|' || serial_counter FROM vireo_records"),
            port.Link + "|" + kOperator + "|q'uote");
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_serials WHERE state = 'committed'"), "1");
}

// A refusal that no retry mends, met in the middle of a shift (the station's
// user loses its right to write after the first board): the port does not
// wait for ever but ends with the reason, exit 2, and the next board hears
// no page.
TEST_F(LineStationsTest, ARefusalNoRetryMendsEndsThePortWithItsReason) {
  const std::string link = dir_.Path() + "/revoked";
  const std::string record = dir_.Path() + "/revoked-board";
  test::ChildProcess device(VIREO_DEVSIM_PROGRAM,
                            {"--link", link, "--record", record, "--boards", "2", "--board-gap-ms", "4000",
                             "--timeout-s", "120"},
                            record + ".err");
  ASSERT_FALSE(device.FirstLine().empty()) << device.Err();
  test::ChildProcess station(VIREO_BOOT,
                             {"upgrade", package_, "--watch", "--db", database_->Connection(), "--log",
                              Journal("revoked"), "--serial", kSerialOption, "--serial-counter", "revoked", "--port",
                              link},
                             dir_.Path() + "/revoked.err");
  ASSERT_FALSE(station.WaitForLineStarting(link + ": Board 1 passed", 60s).empty()) << station.Err();
  // Board 1's number is committed beside the port's watch: once it is, the
  // right goes.
  const auto committed = [&] {
    return database_->Value("SELECT COUNT(*) FROM vireo_serials WHERE state = 'committed'") == "1";
  };
  for (int i = 0; i < 600 && !committed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(committed()) << station.Err();
  ASSERT_TRUE(database_->Rows("REVOKE INSERT, UPDATE, DELETE ON vireo_counters, vireo_serials FROM " +
                              test::ConnectionPart(database_->Connection(), "Uid")).empty());
  EXPECT_EQ(station.Wait(90s), 2) << station.Out() << station.Err();
  EXPECT_NE(station.Err().find("no retry mends that"), std::string::npos) << station.Err();
  EXPECT_EQ(station.Err().find("asks again every second"), std::string::npos) << station.Err();
  device.Signal(SIGTERM);
  device.Wait();
  devsim::Record second;
  if (Exists(record + ".2")) {
    ASSERT_NO_THROW(second = devsim::ReadRecordFile(record + ".2"));
    EXPECT_EQ(second.Count(devsim::Outcome::Restart), 0u);
    for (const devsim::RecordedRequest& request : second.Requests) {
      EXPECT_TRUE(request.Code == blcCmdVersion) << "board 2 heard request " << int(request.Code);
    }
  }
  EXPECT_EQ(database_->Value("SELECT COUNT(*) FROM vireo_serials WHERE state = 'committed'"), "1");
}

// A PostgreSQL server of the test's own (scripts/throwaway-postgres.sh), to
// stop and start in the middle of a shift without touching the other tests'.
class OwnServer {
 public:
  OwnServer() { started_ = Run("start"); }
  ~OwnServer() { Run("stop"); }
  bool Started() const { return started_; }
  bool Pause() { return Run("pause"); }
  // The server's processes: the postmaster (its pid file's first line) and
  // its children.
  std::vector<pid_t> Processes() const {
    std::ifstream pidFile(dir_.Path() + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0) return {};
    std::vector<pid_t> processes = {postmaster};
    std::istringstream children(test::RunProgram("pgrep", {"-P", std::to_string(postmaster)}).Out);
    for (pid_t child = 0; children >> child;) processes.push_back(child);
    return processes;
  }
  bool Start() { return Run("start"); }
  // The server's ODBC connection string and password (from its env file).
  std::string Value(const std::string& name) const {
    std::ifstream env(dir_.Path() + "/env");
    for (std::string line; std::getline(env, line);) {
      const std::string prefix = "export " + name + "=";
      if (line.rfind(prefix, 0) != 0) continue;
      std::string value;  // undo the shell's backslash quoting
      for (std::size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      return value;
    }
    return {};
  }

 private:
  bool Run(const std::string& action) {
    // The folder itself: the server's user (not root) must reach into it.
    return test::RunProgram("/bin/bash", {std::string(VIREO_SOURCE_DIR) + "/scripts/throwaway-postgres.sh", action,
                                          dir_.Path()})
               .Status == 0;
  }
  test::TempDir dir_;
  bool started_ = false;
};

// One station, two ports of four boards each, and its database stopped after
// the first boards and started again a while later. Without serial numbers
// the boards go on and their records wait in the journal; with them, boards
// wait for their numbers. Afterwards the database has every record, once.
class DatabaseLostTest : public LineStationsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DatabaseLostTest, RecordsWaitInTheJournalAndArriveOnce) {
  const bool withSerial = GetParam();
  OwnServer server;
  ASSERT_TRUE(server.Started());
  test::TestDatabase::Server own{server.Value("VIREO_TEST_DB"), server.Value("VIREO_TEST_DB_PASSWORD")};
  std::optional<test::TestDatabase> database = test::TestDatabase::On(own);
  ASSERT_TRUE(database && !database->Name().empty());
  ::setenv("VIREO_DB_PASSWORD", database->Password().c_str(), 1);
  ASSERT_EQ(test::RunProgram(VIREO_BOOT, {"db", "init", "--db", database->Connection()}).Status, 0);

  constexpr int kBoards = 4;
  std::vector<FixturePort*> ports = {&AddPort("a", kBoards), &AddPort("b", kBoards)};
  std::vector<std::string> args = {"upgrade", package_, "--watch", "--quiet", "--db", database->Connection(),
                                   "--log", Journal("lost"), "--port", ports[0]->Link, "--port", ports[1]->Link};
  if (withSerial) {
    args.insert(args.end(), {"--serial", kSerialOption, "--serial-counter", "lost", "--serve", "127.0.0.1:0"});
  }
  test::ChildProcess station(VIREO_BOOT, args, dir_.Path() + "/lost.err");
  // The database goes once both ports' first boards have ended (their
  // numbers committed), before either's second comes (2.5 s later). A board
  // whose end waits for the database through the outage (which lasts until
  // the next board has come and waited) would miss its successor's arrival:
  // the station then sees a board that has answered all along, takes it for
  // the one that stayed, and rightly never upgrades it. (Under
  // AddressSanitizer at -j15, the second port's first board ended just after
  // the first's, and its port then did 1 of its 4 boards.)
  for (const FixturePort* port : ports) {
    // Read on from where the last wait stopped, unless already read.
    if (station.Out().find("\n" + port->Link + ": Board 1 ") != std::string::npos) continue;
    ASSERT_FALSE(station.WaitForLineStarting(port->Link + ": Board 1 ", 60s).empty()) << station.Out() << station.Err();
  }
  ASSERT_TRUE(server.Pause());
  if (withSerial) {
    // The next board that comes waits for its number, nothing sent to it.
    for (int i = 0; i < 600 && station.Err().find("cannot reserve the board's serial number") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(station.Err().find("cannot reserve the board's serial number"), std::string::npos) << station.Err();
    // Its port says why on /status (the state stays "running").
    const std::string err = station.Err();
    constexpr std::string_view kSaid = "vireo-boot: station page at ";
    const std::size_t at = err.find(kSaid);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string url = err.substr(at + kSaid.size(), err.find('\n', at) - at - kSaid.size());
    const test::ProgramRun status = test::RunProgram("/usr/bin/curl", {"-s", "--max-time", "10", url + "status"});
    const nlohmann::json doc = nlohmann::json::parse(status.Out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status.Out << status.Err;
    int waiting = 0;
    for (const nlohmann::json& port : doc["ports"]) {
      if (port["problem"] != "waiting for its serial number: the database cannot be reached") continue;
      EXPECT_EQ(port["state"], "running") << status.Out;
      ++waiting;
    }
    EXPECT_GE(waiting, 1) << status.Out;
    EXPECT_FALSE(Exists(ports[0]->BoardRecordPath(kBoards))) << "every board done without the database";
  } else {
    // The boards go on; their records wait.
    for (int i = 0; i < 1200 && !(ports[0]->AllDone() && ports[1]->AllDone()); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ports[0]->AllDone() && ports[1]->AllDone()) << station.Err();
  }
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(AllBoardsDone()) << PortsNotDone() << station.Out() << station.Err();
  // One more board (none comes) lets the sender's retry run; then the end
  // sends what is left.
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(60s), 0) << station.Err();

  std::multiset<std::string> journalIds;
  for (const nlohmann::json& record : JournalRecords(Journal("lost"))) {
    journalIds.insert(record["record_id"].get<std::string>());
    EXPECT_EQ(record["outcome"], "passed");
  }
  EXPECT_EQ(journalIds.size(), static_cast<std::size_t>(2 * kBoards));
  const std::vector<std::string> databaseIds = database->Rows("SELECT record_id FROM vireo_records");
  EXPECT_EQ(std::multiset<std::string>(databaseIds.begin(), databaseIds.end()), journalIds);
  if (withSerial) {
    EXPECT_EQ(database->Value("SELECT COUNT(DISTINCT \"value\") FROM vireo_serials WHERE state = 'committed'"),
              std::to_string(2 * kBoards));
    EXPECT_EQ(database->Value("SELECT COUNT(*) FROM vireo_serials WHERE state <> 'committed'"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Line, DatabaseLostTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithSerialNumbers" : "RecordsOnly"; });

// The database stopped for about 10 s in the middle of a board with serial
// numbers, the next board put in 2 s after the server is back (the fixture's
// port stays there: the first board runs its firmware, silent, and is
// swapped for the next). The board under way ends and is told while the
// server is down (its number is committed beside the port's watch, once the
// server answers); the port sees it leave and the next one come, and both
// are upgraded, recorded and hold committed numbers of their own.
TEST_F(LineStationsTest, ADatabaseStoppedMidBoardSkipsNoBoard) {
  OwnServer server;
  ASSERT_TRUE(server.Started());
  test::TestDatabase::Server own{server.Value("VIREO_TEST_DB"), server.Value("VIREO_TEST_DB_PASSWORD")};
  std::optional<test::TestDatabase> database = test::TestDatabase::On(own);
  ASSERT_TRUE(database && !database->Name().empty());
  ::setenv("VIREO_DB_PASSWORD", database->Password().c_str(), 1);
  ASSERT_EQ(test::RunProgram(VIREO_BOOT, {"db", "init", "--db", database->Connection()}).Status, 0);

  // Each page stored for 0.8 s: board 1 runs for seconds, room for the
  // server to be stopped while it does. Board 2 comes 10 s after board 1's
  // restart.
  const std::string link = dir_.Path() + "/fixture";
  const std::string record = dir_.Path() + "/board";
  test::ChildProcess device(VIREO_DEVSIM_PROGRAM,
                            {"--link", link, "--record", record, "--boards", "2", "--board-gap-ms", "10000",
                             "--write-ms", "800", "--timeout-s", "120"},
                            record + ".err");
  ASSERT_FALSE(device.FirstLine().empty()) << device.Err();
  test::ChildProcess station(VIREO_BOOT,
                             {"upgrade", package_, "--watch", "--db", database->Connection(), "--log",
                              Journal("outage"), "--serial", kSerialOption, "--serial-counter", "outage", "--port",
                              link},
                             dir_.Path() + "/outage.err");
  ASSERT_FALSE(station.WaitForLineStarting(link + ": Connecting", 60s).empty()) << station.Err();
  ASSERT_TRUE(server.Pause());
  for (int i = 0; i < 600 && !Exists(record + ".1"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(Exists(record + ".1")) << station.Out() << station.Err();
  const auto restarted = std::chrono::steady_clock::now();
  // The board ends, and is told, while the server is down.
  ASSERT_FALSE(station.WaitForLineStarting(link + ": Board 1 passed", 30s).empty()) << station.Err();
  for (int i = 0; i < 600 && station.Err().find("cannot commit serial number") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(station.Err().find("cannot commit serial number"), std::string::npos) << station.Err();
  std::this_thread::sleep_until(restarted + 8s);
  ASSERT_TRUE(server.Start());
  ASSERT_FALSE(station.WaitForLineStarting(link + ": Board 2 passed", 60s).empty()) << station.Out() << station.Err();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(60s), 0) << station.Err();
  EXPECT_EQ(station.Out().find("could not watch"), std::string::npos) << station.Out();

  std::set<std::string> held;
  for (int k = 1; k <= 2; ++k) {
    devsim::Record board;
    ASSERT_NO_THROW(board = devsim::ReadRecordFile(record + "." + std::to_string(k))) << "board " << k;
    EXPECT_EQ(board.Count(devsim::Outcome::Restart), 1u) << "board " << k;
    EXPECT_TRUE(OnlyTheSerialDiffers(board)) << "board " << k;
    held.insert(SerialHeldBy(board));
  }
  EXPECT_EQ(held.size(), 2u);
  std::set<std::string> recorded;
  for (const nlohmann::json& line : JournalRecords(Journal("outage"))) {
    EXPECT_EQ(line["outcome"], "passed");
    recorded.insert(line["serial"].get<std::string>());
  }
  EXPECT_EQ(recorded, held);
  EXPECT_EQ(database->Value("SELECT COUNT(*) FROM vireo_records WHERE outcome = 'passed'"), "2");
  EXPECT_EQ(database->Value("SELECT COUNT(DISTINCT \"value\") FROM vireo_serials WHERE state = 'committed'"), "2");
  EXPECT_EQ(database->Value("SELECT COUNT(*) FROM vireo_serials WHERE state <> 'committed'"), "0");
}

// Every process of the server stopped (SIGSTOP) while it lives, and let go
// on at the end whatever the test found.
class StoppedServer {
 public:
  explicit StoppedServer(std::vector<pid_t> processes) : processes_(std::move(processes)) {
    for (pid_t process : processes_) ::kill(process, SIGSTOP);
  }
  ~StoppedServer() {
    for (pid_t process : processes_) ::kill(process, SIGCONT);
  }

 private:
  std::vector<pid_t> processes_;
};

// The database server stopped (SIGSTOP: it takes connections and bytes and
// answers nothing) in the middle of a shift: Ctrl-C still ends the station
// within a few seconds, whether a port waits for its board's number or the
// sender waits to store a record; the records wait in the journal.
class HungServerTest : public LineStationsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HungServerTest, CtrlCEndsTheStationWhileTheServerHangs) {
  const bool withSerial = GetParam();
  OwnServer server;
  ASSERT_TRUE(server.Started());
  test::TestDatabase::Server own{server.Value("VIREO_TEST_DB"), server.Value("VIREO_TEST_DB_PASSWORD")};
  std::optional<test::TestDatabase> database = test::TestDatabase::On(own);
  ASSERT_TRUE(database && !database->Name().empty());
  ::setenv("VIREO_DB_PASSWORD", database->Password().c_str(), 1);
  ASSERT_EQ(test::RunProgram(VIREO_BOOT, {"db", "init", "--db", database->Connection()}).Status, 0);

  FixturePort& port = AddPort("hung", 3);
  std::vector<std::string> args = {"upgrade", package_, "--watch", "--quiet", "--db", database->Connection(),
                                   "--log", Journal("hung"), "--port", port.Link};
  if (withSerial) args.insert(args.end(), {"--serial", kSerialOption, "--serial-counter", "hung"});
  test::ChildProcess station(VIREO_BOOT, args, dir_.Path() + "/hung.err");
  ASSERT_FALSE(station.WaitForLineStarting(port.Link + ": Board 1 ", 60s).empty()) << station.Err();
  const std::vector<pid_t> processes = server.Processes();
  ASSERT_GE(processes.size(), 2u);
  StoppedServer stopped(processes);
  if (withSerial) {
    // The next board comes 2.5 s later: its port asks for its number and
    // gets no answer.
    std::this_thread::sleep_for(6s);
  } else {
    // The next board goes on; the sender waits to store its record.
    ASSERT_FALSE(station.WaitForLineStarting(port.Link + ": Board 2 ", 60s).empty()) << station.Err();
    std::this_thread::sleep_for(1s);
  }
  station.Signal(SIGINT);
  // A guard against a hang, not a measure: the limit of a call is 35 s, a
  // stop ends its wait 2 s after.
  const int status = station.Wait(30s);
  EXPECT_NE(status, -1) << "the station did not end after Ctrl-C: " << station.Err();
  if (status == -1) station.Signal(SIGKILL);
  if (!withSerial) {
    EXPECT_EQ(JournalRecords(Journal("hung")).size(), 2u);
    EXPECT_NE(station.Err().find("wait in the journal"), std::string::npos) << station.Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Line, HungServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithSerialNumbers" : "RecordsOnly"; });

}  // namespace
}  // namespace vireo
