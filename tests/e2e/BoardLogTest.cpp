// vireo-boot's board log (--log) against simulated devices on pseudo-
// terminals: the record of a passed and of a failed board read back field by
// field, one record a port, two runs appending to one file at once, and a log
// that cannot be opened refusing the run before any device is touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/BoardLog.h"
#include "base/MachineId.h"
#include "base/Sha256.h"
#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "support/ChildProcess.h"
#include "support/PackageBuilder.h"
#include "support/RunProgram.h"
#include "e2e/VireoBootProgram.h"
#include "support/TempDir.h"
#include "upgrade/Tcrc32unit.h"

namespace vireo {
namespace {

using test::Bytes;
using test::PackageBuilder;
using Json = nlohmann::json;

using test::VireoBoot;

Bytes Package() {
  Bytes flash(300);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return PackageBuilder().Header(5, 128, 16, 256).Region(0x01, flash).Region(0x02, Bytes(16, 0x5A)).Trailer().Build();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Json> JsonRecords(const std::string& path) {
  std::vector<Json> records;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  return records;
}

// RFC 4180 records (CR LF ends, quoted fields with doubled quotes), each as
// a map from the header's names.
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      field += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      rows.back().push_back(std::exchange(field, {}));
    } else if (!quoted && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::exchange(field, {}));
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(rows.back().empty() && field.empty()) << "every record ends with CR LF";
  rows.pop_back();
  std::vector<std::map<std::string, std::string>> records;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), rows[0].size()) << "record " << r;
    std::map<std::string, std::string> record;
    for (std::size_t i = 0; i < rows[0].size() && i < rows[r].size(); ++i) record[rows[0][i]] = rows[r][i];
    records.push_back(record);
  }
  return records;
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class BoardLogRunTest : public ::testing::Test {
 protected:
  void StartDevices(const std::vector<std::vector<std::string>>& faults) {
    for (const auto& deviceFaults : faults) {
      devsim::SimulatorOptions options;
      for (const std::string& f : deviceFaults) options.Faults.push_back(devsim::ParseFault(f));
      sims_.push_back(std::make_unique<devsim::Simulator>(options));
      sims_.back()->Start();
    }
  }
  ~BoardLogRunTest() override {
    for (auto& sim : sims_) sim->Stop();
  }
  const std::string& Port(std::size_t i) const { return sims_[i]->SlavePath(); }

  test::TempDir dir_;
  std::vector<std::unique_ptr<devsim::Simulator>> sims_;
};

TEST_F(BoardLogRunTest, OnePortPassedRecordAndTheSameLogAsWithout) {
  StartDevices({{}, {}});
  const Bytes bytes = Package();
  const std::string package = dir_.Write("app v5.fw", bytes);
  const std::string log = dir_.Path() + "/line3.jsonl";
  const test::ProgramRun plain = VireoBoot({"upgrade", package, "--port", Port(0)});
  const test::ProgramRun logged =
      VireoBoot({"upgrade", package, "--port", Port(1), "--log", log, "--operator", "Jan Kowalski"});
  ASSERT_EQ(plain.Status, 0) << plain.Err;
  ASSERT_EQ(logged.Status, 0) << logged.Err;
  // The log on stdout is the run's without --log, line for line.
  EXPECT_EQ(std::regex_replace(logged.Out, std::regex(Port(1)), "PORT"),
            std::regex_replace(plain.Out, std::regex(Port(0)), "PORT"));
  EXPECT_EQ(logged.Err, plain.Err);

  const std::vector<Json> records = JsonRecords(log);
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << r["time"];
  EXPECT_EQ(r["station"], HostName());
  EXPECT_EQ(r["operator"], "Jan Kowalski");
  EXPECT_EQ(r["tool_version"], VIREO_VERSION);
  EXPECT_EQ(r["command"], "upgrade");
  EXPECT_EQ(r["port"], Port(1));
  EXPECT_EQ(r["device"], Port(1));
  EXPECT_EQ(r["usb_vendor_id"], "");  // a pseudo-terminal has no adapter
  EXPECT_EQ(r["file"], package);
  EXPECT_EQ(r["file_sha256"], Sha256Hex(bytes));
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", Crc32Update(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0));
  EXPECT_EQ(r["file_crc32"], crc);
  EXPECT_EQ(r["device_id"], 5);
  EXPECT_EQ(r["protocol_version"], 5);
  EXPECT_EQ(r["outcome"], "passed");
  EXPECT_EQ(r["exit"], 0);
  EXPECT_TRUE(r["last_log_line"].is_null());
  EXPECT_TRUE(r["failure"].is_null());
  EXPECT_EQ(r["regions_sent"], 3);
  EXPECT_EQ(r["regions"], 3);
  EXPECT_EQ(r["failed_answers"], 0);
  EXPECT_GT(r["seconds"].get<double>(), 0.0);
  EXPECT_LT(r["seconds"].get<double>(), 60.0);
  EXPECT_EQ(r["board"], 1);
  // Every answer came: the median of their time beyond the line time.
  ASSERT_TRUE(r["answer_latency_median_ms"].is_number()) << r.dump();
  EXPECT_GE(r["answer_latency_median_ms"].get<double>(), 0.0);
}

TEST_F(BoardLogRunTest, OnePortFailingDeviceGetsFailedWithItsLastLine) {
  StartDevices({{"flash:1:1=nak-checksum", "eeprom:0:*=nak-page"}});
  const std::string package = dir_.Write("app.fw", Package());
  const std::string log = dir_.Path() + "/line3.jsonl";
  const test::ProgramRun run = VireoBoot({"upgrade", package, "--port", Port(0), "--log", log});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::vector<Json> records = JsonRecords(log);
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["exit"], 1);
  // The line that says why, not the region's error line after it.
  EXPECT_EQ(r["last_log_line"], "      Page number error.");
  EXPECT_EQ(r["failure"], Json::parse(R"({"kind":"page_number_refused","region":"eeprom","page":0,"attempts":[],
                                          "line":"      Page number error."})"));
  EXPECT_EQ(r["regions_sent"], 1);
  EXPECT_EQ(r["failed_answers"], 1);
  EXPECT_EQ(r["protocol_version"], 5);
  EXPECT_FALSE(r["operator"].get<std::string>().empty()) << "the login name without --operator";
}

TEST_F(BoardLogRunTest, ManyPortsOneCsvRecordEachAndFontsRecordTheSheet) {
  StartDevices({{}, {"flash:1590:*=nak-page"}, {"flash:1582:1-2=damaged"}});
  const std::string sheet = VIREO_SOURCE_DIR "/samples/font-dejavu-mono.bmp";
  const std::string log = dir_.Path() + "/Line 3.CSV";
  const test::ProgramRun run = VireoBoot({"fonts", sheet, "--port", Port(0), "--port", Port(1), "--port", Port(2),
                                          "--log", log, "--operator", "Anna, \"shift 2\"", "--quiet"});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::string text = ReadAll(log);
  ASSERT_EQ(text.rfind("time,station,operator,", 0), 0u) << text;
  std::map<std::string, std::map<std::string, std::string>> byPort;
  for (const auto& record : CsvRecords(text)) byPort[record.at("port")] = record;
  ASSERT_EQ(byPort.size(), 3u) << text;
  struct Expected {
    std::string Outcome, Exit, RegionsSent, FailedAnswers, LastLine;
  };
  const std::vector<Expected> expected = {
      {"passed", "0", "1", "0", ""},
      {"failed", "1", "0", "0", "      Page number error."},
      {"passed", "0", "1", "2", ""},
  };
  const Bytes sheetBytes = [&] {
    const std::string s = ReadAll(sheet);
    return Bytes(s.begin(), s.end());
  }();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(Port(i));
    auto& r = byPort[Port(i)];
    EXPECT_EQ(r["command"], "fonts");
    EXPECT_EQ(r["operator"], "Anna, \"shift 2\"");
    EXPECT_EQ(r["file"], sheet);
    EXPECT_EQ(r["file_sha256"], Sha256Hex(sheetBytes));
    EXPECT_EQ(r["device_id"], "");
    EXPECT_EQ(r["protocol_version"], "");  // Send fonts does not ask for it
    EXPECT_EQ(r["outcome"], expected[i].Outcome);
    EXPECT_EQ(r["exit"], expected[i].Exit);
    EXPECT_EQ(r["regions_sent"], expected[i].RegionsSent);
    EXPECT_EQ(r["regions"], "1");
    EXPECT_EQ(r["failed_answers"], expected[i].FailedAnswers);
    EXPECT_EQ(r["last_log_line"], expected[i].LastLine);
    EXPECT_EQ(r["board"], "1");
    // The failure's columns: the font's page 1590 refused; none for a pass.
    const bool failed = expected[i].Outcome == "failed";
    EXPECT_EQ(r["failure_kind"], failed ? "page_number_refused" : "");
    EXPECT_EQ(r["failure_region"], failed ? "font" : "");
    EXPECT_EQ(r["failure_page"], failed ? "1590" : "");
    EXPECT_EQ(r["failure_attempts"], "");
  }
}

// SIGINT mid-transfer: the board's record says interrupted, with the
// signal's exit status and the line the run stopped at.
TEST_F(BoardLogRunTest, InterruptedRunRecordsItsSignal) {
  devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.Faults.push_back(devsim::ParseFault("flash:1:1=no-answer"));  // the run sits in its wait
  sims_.push_back(std::make_unique<devsim::Simulator>(options));
  sims_.back()->Start();
  const std::string package = dir_.Write("app.fw", Package());
  const std::string log = dir_.Path() + "/line3.jsonl";
  test::ChildProcess boot(VIREO_BOOT, {"upgrade", package, "--port", Port(0), "--log", log},
                          dir_.Path() + "/boot-err");
  ASSERT_TRUE(boot.WaitForLine("   Sending page: 2/3...")) << boot.Out() << boot.Err();
  boot.Signal(SIGINT);
  EXPECT_EQ(boot.Wait(), 130) << boot.Err();
  const std::vector<Json> records = JsonRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "interrupted");
  EXPECT_EQ(records[0]["exit"], 130);
  EXPECT_EQ(records[0]["regions_sent"], 0);
  EXPECT_FALSE(records[0]["last_log_line"].get<std::string>().empty());
}

// Two vireo-boot processes, each upgrading three devices, append to one file
// at once: one header, six whole records.
TEST_F(BoardLogRunTest, TwoRunsAppendingToOneFileLoseAndTearNothing) {
  StartDevices({{}, {}, {}, {}, {}, {}});
  const std::string package = dir_.Write("app.fw", Package());
  for (const std::string name : {"/shared.csv", "/shared.jsonl"}) {
    SCOPED_TRACE(name);
    for (auto& sim : sims_) sim->Stop();
    sims_.clear();
    StartDevices({{}, {}, {}, {}, {}, {}});
    const std::string log = dir_.Path() + name;
    test::ProgramRun runs[2];
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, r] {
        std::vector<std::string> args = {"upgrade", package, "--log", log, "--quiet"};
        for (int i = 0; i < 3; ++i) args.insert(args.end(), {"--port", Port(static_cast<std::size_t>(r * 3 + i))});
        runs[r] = VireoBoot(args);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& run : runs) EXPECT_EQ(run.Status, 0) << run.Err;
    std::map<std::string, std::string> outcomes;
    if (name.ends_with(".csv")) {
      const std::string text = ReadAll(log);
      EXPECT_EQ(text.find("time,", 1), std::string::npos) << "one header";
      for (const auto& record : CsvRecords(text)) outcomes[record.at("port")] = record.at("outcome");
    } else {
      for (const Json& record : JsonRecords(log)) outcomes[record["port"]] = record["outcome"];
    }
    ASSERT_EQ(outcomes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(outcomes[Port(i)], "passed");
  }
}

// A log that reaches the file-size limit (ulimit -f, as a full disk would)
// part-way through a record: the run says the record is missing and exits 3,
// and the file is as it was, with no part of a line for the next record to
// be glued to. One port and two ports, each format.
TEST_F(BoardLogRunTest, RecordCutShortByTheFileSizeLimitLeavesTheLogAsItWas) {
  StartDevices({{}, {}, {}});  // a device serves one board
  const std::string package = dir_.Write("app.fw", Package());
  struct Case {
    std::string Log;
    std::vector<std::string> Ports;
  };
  const std::vector<Case> cases = {
      {dir_.Path() + "/line3.jsonl", {"--port", Port(0)}},
      {dir_.Path() + "/line3.csv", {"--port", Port(1), "--port", Port(2)}},
  };
  for (const Case& c : cases) {
    // 4090 bytes of whole lines under a limit of 4096: the next record's
    // write is cut short after 6 bytes.
    const std::string before = c.Log.ends_with(".csv")
                                   ? BoardRecordCsvHeader() + std::string(4088 - BoardRecordCsvHeader().size(), 'x') + "\r\n"
                                   : std::string(4089, 'x') + "\n";
    ASSERT_EQ(before.size(), 4090u);
    test::TempDir::WriteTo(c.Log, Bytes(before.begin(), before.end()));
    std::vector<std::string> args = {"-c", "ulimit -f 4 && exec \"$0\" \"$@\"", VIREO_BOOT, "upgrade", package,
                                     "--log", c.Log};
    args.insert(args.end(), c.Ports.begin(), c.Ports.end());
    const test::ProgramRun run = test::RunProgram("/bin/bash", args);
    EXPECT_EQ(run.Status, 3) << c.Log << "\n" << run.Err;
    EXPECT_NE(run.Err.find("cannot write the board log " + c.Log + " (File too large)"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadAll(c.Log), before) << c.Log;
  }
}

// A log that cannot be opened refuses the run before anything is read or
// sent: exit 2, the reason on stderr, nothing on the line.
TEST_F(BoardLogRunTest, UnwritableLogRefusesTheRunBeforeTheDevice) {
  StartDevices({{}, {}});
  const std::string package = dir_.Write("app.fw", Package());
  const std::vector<std::vector<std::string>> portSets = {{"--port", Port(0)},
                                                          {"--port", Port(0), "--port", Port(1)}};
  for (const std::string& log : {dir_.Path() + "/no-such-folder/line3.jsonl", dir_.Path()}) {
    for (const auto& ports : portSets) {
      std::vector<std::string> args = {"upgrade", package, "--log", log};
      args.insert(args.end(), ports.begin(), ports.end());
      const test::ProgramRun run = VireoBoot(args);
      EXPECT_EQ(run.Status, 2) << log;
      EXPECT_NE(run.Err.find("cannot open the board log " + log), std::string::npos) << run.Err;
      EXPECT_NE(run.Err.find("nothing was sent"), std::string::npos) << run.Err;
      EXPECT_EQ(run.Out, "");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& sim : sims_) EXPECT_TRUE(sim->Record().Requests.empty());
  // --operator alone is a wrong command line.
  EXPECT_EQ(VireoBoot({"upgrade", package, "--port", Port(0), "--operator", "x"}).Status, 2);
}

// --serial-file: a run killed after its board passed and its record was
// written, before the number's commit, leaves the number reserved under the
// board's record id. The port's next start settles it by that record: the
// number is committed (the board holds it), with no "interrupted" record and
// no word of a voided number; so too when the board log was rotated away
// (logrotate, between the kill and the next start) with the record in it, a
// CSV log too (line3.csv.1 is read as CSV, by the board log's name).
// The state the kill leaves is made from a whole run: its counter file
// given back the reservation the commit ended.
TEST_F(BoardLogRunTest, SerialFileSettlesAKilledRunsNumberByItsPassedRecord) {
  StartDevices({{}, {}, {}, {}, {}, {}});  // two boards each time
  const std::string package = dir_.Write("app.fw", Package());
  struct Case {
    bool Rotated;
    const char* Name;  // of the board log
  };
  const Case cases[] = {{false, "line3.jsonl"}, {true, "line3-rotated.jsonl"}, {true, "line3-rotated.csv"}};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const bool rotated = cases[c].Rotated;
    const int board = static_cast<int>(2 * c);
    const std::string log = dir_.Path() + "/" + cases[c].Name;
    const bool csv = log.ends_with(".csv");
    const std::string counters = dir_.Path() + "/serials" + std::to_string(c) + ".txt";
    const auto run = [&](const std::string& port) {
      return VireoBoot({"upgrade", package, "--port", port, "--log", log, "--serial", "flash:200:4:bcd",
                        "--serial-file", counters});
    };
    // Each record's record id, serial and outcome.
    const auto recordsOf = [&] {
      std::vector<std::map<std::string, std::string>> rows;
      if (csv) return CsvRecords(ReadAll(log));
      for (const Json& r : JsonRecords(log)) {
        rows.push_back({{"record_id", r["record_id"]}, {"serial", r["serial"]}, {"outcome", r["outcome"]}});
      }
      return rows;
    };
    const test::ProgramRun first = run(Port(board));
    ASSERT_EQ(first.Status, 0) << first.Err;
    std::vector<std::map<std::string, std::string>> records = recordsOf();
    ASSERT_EQ(records.size(), 1u) << log;
    ASSERT_EQ(records[0]["serial"], "00000001");
    const std::string recordId = records[0]["record_id"];
    const std::string committed = ReadAll(counters);
    ASSERT_EQ(committed, "vireo-serials 2\ncounter device-5 2\nend\n");
    const std::string machine = MachineId().empty() ? "-" : MachineId();
    const std::string killed = "vireo-serials 2\ncounter device-5 2\nreserved device-5 1 " + HostName() + " " +
                               machine + " " + Port(board + 1) + " " + recordId + "\nend\n";
    test::TempDir::WriteTo(counters, Bytes(killed.begin(), killed.end()));
    if (rotated) std::filesystem::rename(log, log + ".1");

    const test::ProgramRun next = run(Port(board + 1));
    ASSERT_EQ(next.Status, 0) << next.Err;
    EXPECT_EQ(next.Err.find("left reserved"), std::string::npos) << log << next.Err;
    records = recordsOf();
    ASSERT_EQ(records.size(), rotated ? 1u : 2u) << log;
    for (auto& r : records) EXPECT_EQ(r["outcome"], "passed") << log;
    EXPECT_EQ(records.back()["serial"], "00000002") << log;
    EXPECT_EQ(ReadAll(counters), "vireo-serials 2\ncounter device-5 3\nend\n") << log;
  }
}

// A CSV log of the version before record ids and serial numbers: the run is
// refused before any device is touched (exit 2) and says how to go on; the
// log is left as it was.
TEST_F(BoardLogRunTest, CsvLogOfTheOlderVersionRefusesTheRunBeforeTheDevice) {
  StartDevices({{}});
  const std::string package = dir_.Write("app.fw", Package());
  const std::string older =
      "time,station,operator,tool_version,command,port,device,usb_vendor_id,usb_product_id,usb_serial,file,"
      "file_sha256,file_crc32,device_id,protocol_version,outcome,exit,last_log_line,regions_sent,regions,"
      "failed_answers,seconds,board,answer_latency_median_ms,signature_key_id,signature_comment\r\n";
  const std::string log = dir_.Write("line3.csv", Bytes(older.begin(), older.end()));
  const test::ProgramRun run = VireoBoot({"upgrade", package, "--port", Port(0), "--log", log});
  EXPECT_EQ(run.Status, 2) << run.Err;
  EXPECT_NE(run.Err.find("the CSV board log " + log + " was begun by another version"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("Give the log a new file"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("nothing was sent"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadAll(log), older);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(sims_[0]->Record().Requests.empty());
}

}  // namespace
}  // namespace vireo
