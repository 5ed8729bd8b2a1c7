// vireo-boot records on board logs as a shift leaves them: the table, the
// log's own formats, filters, and the command lines and files it refuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/BoardLog.h"
#include "e2e/VireoBootProgram.h"
#include "support/ChildProcess.h"
#include "support/TestDatabase.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using Json = nlohmann::json;

// Runs the records command of vireo-boot as a separate program on small logs and compares its
// stdout, stderr and exit status with expected text. Four records, alternating between two
// stations and rising in time, are written before a test body starts, the even indexes to the JSON
// log and the odd ones to the CSV log. The tests then take their expected lines from the same
// records through the BoardRecord writers, so the records must not change after the logs are
// written. A board's exit status and sent regions follow from its outcome: "passed" gives 0 and 3,
// another outcome 1 and 1.
BoardRecord Board(const char* time, const char* station, const char* port, const char* outcome, const char* serial) {
  BoardRecord r;
  r.Time = time;
  r.Station = station;
  r.Operator = "Ann K.";
  r.ToolVersion = "1.0.0";
  r.Command = "upgrade";
  r.Port = port;
  r.File = "app-v5.fw";
  r.FileSha256 = "3f2a9c1e5b7d4f60a8c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5";
  r.Outcome = outcome;
  r.ExitStatus = std::string(outcome) == "passed" ? 0 : 1;
  r.Regions = 3;
  r.RegionsSent = r.ExitStatus == 0 ? 3 : 1;
  r.Seconds = 7.25;
  r.Serial = serial;
  r.RecordId = std::string("record of ") + time;
  return r;
}

// Station a's log in JSON lines, station b's in CSV; b's operator name
// would be a formula in a spreadsheet.
class RecordsCommandTest : public ::testing::Test {
 protected:
  // The order is fixed: the operator of record 1 is replaced before the loop, so the CSV log holds
  // the formula and tests that use records_[1] expect it. The records stay in time order because
  // the tests index them as the expected output order.
  void SetUp() override {
    records_ = {
        Board("2026-12-16T12:00:10.000Z", "line3-a", "COM100", "passed", "VB-1"),
        Board("2026-12-16T12:10:00.000Z", "line3-b", "COM100", "failed", ""),
        Board("2026-12-16T12:20:00.000Z", "line3-a", "COM101", "passed", "VB-2"),
        Board("2026-12-16T13:05:00.000Z", "line3-b", "COM101", "passed", "VB-3"),
    };
    records_[1].Operator = "=HYPERLINK(\"http://x\")";
    std::string json;
    // CSV text starts with its header line; the JSON log has none, so its text starts empty.
    std::string csv = BoardRecordCsvHeader();
    for (const BoardRecord& r : records_) {
      if (r.Station == "line3-a") json += BoardRecordJsonLine(r);
      else csv += BoardRecordCsvLine(r);
    }
    jsonLog_ = Write("a.jsonl", json);
    csvLog_ = Write("b.csv", csv);
    // This station's journal, read when no file is given, is the test's own.
    ::setenv("XDG_STATE_HOME", (dir_.Path() + "/state").c_str(), 1);
  }

  // Returns the path from the temporary directory, which the tests pass on as a command argument.
  // A name may hold folders, as the journal's does.
  std::string Write(const std::string& name, const std::string& text) const {
    return dir_.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // Takes the arguments by value, since the command word has to be put in front of them.
  test::ProgramRun Records(std::vector<std::string> args) const {
    args.insert(args.begin(), "records");
    return test::VireoBoot(args);
  }

  test::TempDir dir_;
  std::vector<BoardRecord> records_;
  std::string jsonLog_;
  std::string csvLog_;
};

// The rows interleave the two files by time rather than following one file after the other. An
// empty serial is shown as "-", and 7.25 seconds, a tie at one decimal, as 7.2.
TEST_F(RecordsCommandTest, TableOfBothLogsOldestFirst) {
  const test::ProgramRun run = Records({jsonLog_, csvLog_});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out,
            "Time                      Station  Port    Board  Outcome  Serial  Seconds  File\n"
            "2026-12-16T12:00:10.000Z  line3-a  COM100  1      passed   VB-1    7.2      app-v5.fw\n"
            "2026-12-16T12:10:00.000Z  line3-b  COM100  1      failed   -       7.2      app-v5.fw\n"
            "2026-12-16T12:20:00.000Z  line3-a  COM101  1      passed   VB-2    7.2      app-v5.fw\n"
            "2026-12-16T13:05:00.000Z  line3-b  COM101  1      passed   VB-3    7.2      app-v5.fw\n");
}

TEST_F(RecordsCommandTest, JsonIsTheLogsLinesThenTheEnd) {
  const test::ProgramRun run = Records({csvLog_, jsonLog_, "--json"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = test::LinesOf(run.Out);
  ASSERT_EQ(lines.size(), records_.size() + 1);
  // Read from CSV, b's operator (a formula, guarded in its cell) comes back
  // as the record had it.
  EXPECT_EQ(lines[0] + "\n", BoardRecordJsonLine(records_[0]));
  EXPECT_EQ(lines[1] + "\n", BoardRecordJsonLine(records_[1]));
  EXPECT_EQ(lines[3] + "\n", BoardRecordJsonLine(records_[3]));
  const Json end = Json::parse(lines.back());
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["exit"], 0);

  // What was printed reads back as a board log, the end passed over.
  const std::string again = Write("again.jsonl", run.Out);
  const test::ProgramRun reread = Records({again, "--json"});
  EXPECT_EQ(reread.Err, "");
  EXPECT_EQ(test::LinesOf(reread.Out).size(), lines.size());
}

TEST_F(RecordsCommandTest, CsvIsTheBoardLogsCsvNeutralised) {
  const test::ProgramRun run = Records({jsonLog_, "--csv"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // The JSON log holds just station a's boards, so records 0 and 2 are the whole output after the
  // header.
  EXPECT_EQ(run.Out, BoardRecordCsvHeader() + BoardRecordCsvLine(records_[0]) + BoardRecordCsvLine(records_[2]));

  // A formula's cell keeps its one "'", read from CSV and written again.
  const test::ProgramRun fromCsv = Records({csvLog_, "--csv", "--outcome", "failed"});
  EXPECT_EQ(fromCsv.Status, 0) << fromCsv.Err;
  // The expected line is made from the operator without a mark, and the writer adds one. The cell
  // read from the log has its mark already, so equality shows that no second one was put on.
  EXPECT_EQ(fromCsv.Out, BoardRecordCsvHeader() + BoardRecordCsvLine(records_[1]));
  EXPECT_NE(fromCsv.Out.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << fromCsv.Out;
}

TEST_F(RecordsCommandTest, Filters) {
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    std::vector<std::string> Serials;  // of the records shown, in order; "" for none
  };
  // The board at 12:10:00.000 settles the bounds: it is shown with --since 12:10 but not with
  // --until 12:10, so the start is included and the end is not. That is why a whole day runs from
  // its date to the next one. The failed board has no serial, so an expected "" means that one
  // board, not an empty result.
  const std::vector<Case> cases = {
      {"Station", {"--station", "line3-a"}, {"VB-1", "VB-2"}},
      {"Outcome", {"--outcome", "failed"}, {""}},
      {"Serial", {"--serial", "VB-2"}, {"VB-2"}},
      {"Since", {"--since", "2026-12-16 12:10"}, {"", "VB-2", "VB-3"}},
      {"Until", {"--until", "2026-12-16T12:10"}, {"VB-1"}},
      {"Day", {"--since", "2026-12-16", "--until", "2026-12-17", "--outcome", "passed"}, {"VB-1", "VB-2", "VB-3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {jsonLog_, csvLog_, "--json"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const test::ProgramRun run = Records(args);
    EXPECT_EQ(run.Status, 0) << c.Name << ": " << run.Err;
    std::vector<std::string> serials;
    for (const std::string& line : test::LinesOf(run.Out)) {
      const Json record = Json::parse(line);
      // The end object is the line with an "event" key; it has to be passed over, as it is not a
      // board.
      if (!record.contains("event")) serials.push_back(record["serial"]);
    }
    EXPECT_EQ(serials, c.Serials) << c.Name;
  }
}

TEST_F(RecordsCommandTest, NothingMatches) {
  // An empty result is a success. The table leaves stdout empty and says so on stderr, while CSV
  // still prints its header.
  const test::ProgramRun table = Records({jsonLog_, "--station", "line9"});
  EXPECT_EQ(table.Status, 0);
  EXPECT_EQ(table.Out, "");
  EXPECT_EQ(table.Err, "No records match.\n");
  const test::ProgramRun csv = Records({jsonLog_, "--station", "line9", "--csv"});
  EXPECT_EQ(csv.Status, 0);
  EXPECT_EQ(csv.Out, BoardRecordCsvHeader());
}

TEST_F(RecordsCommandTest, Summary) {
  const test::ProgramRun table = Records({jsonLog_, csvLog_, "--summary"});
  EXPECT_EQ(table.Status, 0) << table.Err;
  // Station b has two boards, one passed and one failed, hence 50.0%. The 13:05 board is alone in
  // its hour, so the row for 2026-12-16T13 counts 1.
  EXPECT_NE(table.Out.find("line3-b  2       1       1       0            50.0%"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("2026-12-16T13  1"), std::string::npos) << table.Out;

  const test::ProgramRun json = Records({jsonLog_, csvLog_, "--summary", "--json"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  const std::vector<std::string> lines = test::LinesOf(json.Out);
  ASSERT_EQ(lines.size(), 2u);
  const Json summary = Json::parse(lines[0]);
  EXPECT_EQ(summary["stations"][0]["station"], "line3-a");
  EXPECT_EQ(summary["stations"][0]["passed"], 2);
  // All four records carry the same file and hash, so they make one package; their times fall in
  // the hours 12 and 13, so they make two hours.
  EXPECT_EQ(summary["packages"].size(), 1u);
  EXPECT_EQ(summary["hours"].size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["event"], "end");
}

// A log not in time order (a clock stepped back, logs joined with cat, a CSV
// edited by hand): printed as it stands, said once on stderr from the first
// record older than one before it; the summary's medians are exact, hour 06
// the median of 10, 20 and 40 though 09:30 came before 06:40.
TEST_F(RecordsCommandTest, ALogNotInTimeOrder) {
  const std::vector<std::pair<const char*, double>> boards = {
      {"2026-12-16T06:10:00.000Z", 10}, {"2026-12-16T06:20:00.000Z", 20},
      {"2026-12-16T09:30:00.000Z", 30}, {"2026-12-16T06:40:00.000Z", 40},
      {"2026-12-16T06:30:00.000Z", 50}};
  std::string json;
  std::string csv = BoardRecordCsvHeader();
  for (const auto& [time, seconds] : boards) {
    BoardRecord r = Board(time, "line3-a", "COM100", "passed", "");
    r.Seconds = seconds;
    json += BoardRecordJsonLine(r);
    csv += BoardRecordCsvLine(r);
  }
  for (const std::string& log : {Write("stepped.jsonl", json), Write("edited.csv", csv)}) {
    SCOPED_TRACE(log);
    const test::ProgramRun table = Records({log});
    EXPECT_EQ(table.Status, 0) << table.Err;
    const std::vector<std::string> lines = test::LinesOf(table.Out);
    ASSERT_EQ(lines.size(), 6u) << table.Out;
    for (std::size_t i = 0; i < boards.size(); ++i) EXPECT_TRUE(lines[i + 1].starts_with(boards[i].first)) << lines[i + 1];
    EXPECT_EQ(table.Err, "vireo-boot records: " + log + ": records not in time order from record 4: printed as they stand\n");

    const test::ProgramRun summary = Records({log, "--summary", "--json"});
    EXPECT_EQ(summary.Status, 0) << summary.Err;
    const Json hours = Json::parse(test::LinesOf(summary.Out).at(0))["hours"];
    ASSERT_EQ(hours.size(), 2u) << summary.Out;
    EXPECT_EQ(hours[0]["hour"], "2026-12-16T06");
    EXPECT_EQ(hours[0]["median_passed_seconds"], 30.0);  // of 10, 20, 40, 50
    EXPECT_EQ(hours[1]["median_passed_seconds"], 30.0);
  }
}

// Two FIFOs fed one after the other (the second's writer waits until the
// first has been read to its end), a log on the disk given between them: the
// FIFOs are read in turn, the file merged with them, every record counted.
// The bound is a guard against a hang, not a measure of speed.
TEST_F(RecordsCommandTest, FifosFedOneAfterTheOtherAreReadInTurn) {
  ::signal(SIGPIPE, SIG_IGN);  // a writer left behind by a failed run ends, not the test
  std::string first;  // far more than a pipe holds
  for (int i = 0; i < 2000; ++i) {
    char time[64];
    std::snprintf(time, sizeof time, "2026-12-15T%02d:%02d:%02d.000Z", i / 3600, i / 60 % 60, i % 60);
    first += BoardRecordJsonLine(Board(time, "line3-c", "COM102", "passed", ""));
  }
  const std::string firstLog = Write("first.jsonl", first);
  // The second FIFO's records are older than the first's last: said.
  const std::string secondLog = Write("second.jsonl", BoardRecordJsonLine(Board(
                                                          "2026-12-15T00:00:05.500Z", "line3-c", "COM103", "failed", "")));
  const std::string f1 = dir_.Path() + "/f1";
  const std::string f2 = dir_.Path() + "/f2";
  ASSERT_EQ(::mkfifo(f1.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(f2.c_str(), 0600), 0);
  test::ChildProcess writer("/bin/sh", {"-c", "cat \"$0\" > \"$1\" && cat \"$2\" > \"$3\"", firstLog, f1, secondLog, f2},
                            dir_.Path() + "/writer.err");
  test::ChildProcess records(VIREO_BOOT, {"records", f1, jsonLog_, f2, "--summary", "--json"},
                             dir_.Path() + "/fifos.err");
  ASSERT_EQ(records.Wait(std::chrono::seconds(60)), 0) << records.Err();
  const Json summary = Json::parse(test::LinesOf(records.Out()).at(0));
  std::map<std::string, int> boards;
  for (const Json& station : summary["stations"]) boards[station["station"]] = station["boards"];
  EXPECT_EQ(boards["line3-c"], 2001);
  EXPECT_EQ(boards["line3-a"], 2);
  EXPECT_EQ(records.Err(), "vireo-boot records: " + f2 + ": read after " + f1 +
                               " had ended (neither is a file on a disk), its records older than those: printed as "
                               "they stand\n");
  EXPECT_EQ(writer.Wait(), 0);
}

TEST_F(RecordsCommandTest, LinesThatAreNotRecordsAreSaidAndSkipped) {
  const std::string log = Write("cut.jsonl", "not a record\n" + BoardRecordJsonLine(records_[0]) + "{\"time\":\"2026-1");
  const test::ProgramRun run = Records({log});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(test::LinesOf(run.Out).size(), 2u);
  EXPECT_NE(run.Err.find(log + ":1: not a record, skipped: not JSON"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(log + ":3: not a record, skipped: no line end"), std::string::npos) << run.Err;
}

// Without a file or a database: this station's journal.
TEST_F(RecordsCommandTest, NoFileReadsThisStationsJournal) {
  // SetUp points XDG_STATE_HOME at this state folder, so the journal must lie at this path below
  // it for the program to find it.
  std::filesystem::create_directories(dir_.Path() + "/state/vireo-boot");
  const std::string json = BoardRecordJsonLine(records_[0]);
  Write("state/vireo-boot/journal.jsonl", json);
  const test::ProgramRun run = Records({"--json"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(test::LinesOf(run.Out).front() + "\n", json);
}

TEST_F(RecordsCommandTest, RefusedCommandLinesAndFiles) {
  struct Case {
    std::string Name;
    std::vector<std::string> Args;  // "LOG" stands for a good log
    int Exit;
    std::string Err;  // a part of stderr
  };
  // Exit 2 is for a wrong command line and 3 for a file that cannot be read. One missing file
  // refuses the whole run, even beside a good log. The case without arguments relies on the
  // fixture's fresh folder, where no journal has been written.
  const std::vector<Case> cases = {
      {"BadSince", {"LOG", "--since", "yesterday"}, 2, "--since takes a time in UTC"},
      {"BadUntil", {"LOG", "--until", "2026-13-01"}, 2, "--until takes a time in UTC"},
      {"BadOutcome", {"LOG", "--outcome", "won"}, 2, "--outcome"},
      {"JsonAndCsv", {"LOG", "--json", "--csv"}, 2, "excludes"},
      {"SummaryAndCsv", {"LOG", "--summary", "--csv"}, 2, "excludes"},
      {"NoSourceAndNoJournal", {}, 2, "give the record files to read"},
      {"MissingFile", {"LOG", "missing.jsonl"}, 3, "cannot read missing.jsonl: No such file or directory"},
      {"Folder", {"."}, 3, "cannot read .: it is a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // The log's path is not known until SetUp has run, so the table holds a placeholder that is
    // replaced here.
    for (const std::string& arg : c.Args) args.push_back(arg == "LOG" ? jsonLog_ : arg);
    const test::ProgramRun run = Records(args);
    EXPECT_EQ(run.Status, c.Exit) << c.Name << ": " << run.Err;
    // With --json, the end object of every --json run, alone.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    EXPECT_EQ(test::LinesOf(run.Out).size(), json ? 1u : 0u) << c.Name << ": " << run.Out;
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << c.Name << ": " << run.Err;
  }
}

// A log still being written, read through a FIFO: each format gives the
// first record before the writer has written the last. No clock: the test
// writes the last line only once the first record's output has come (the
// bound is a guard against a hang).
TEST_F(RecordsCommandTest, RecordsArePrintedAsTheyAreRead) {
  struct Case {
    std::string Name;
    std::string Fifo;
    std::vector<std::string> Args;
    std::string FirstLine;  // how the first record's output begins
  };
  const std::vector<Case> cases = {
      {"Table", "live.jsonl", {}, "2026-12-16T12:00:10.000Z  line3-a"},
      {"Json", "live.jsonl", {"--json"}, "{\"time\":\"2026-12-16T12:00:10.000Z\""},
      {"Csv", "live.jsonl", {"--csv"}, "2026-12-16T12:00:10.000Z,line3-a"},
      {"FromCsv", "live.csv", {"--json"}, "{\"time\":\"2026-12-16T12:00:10.000Z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string fifo = dir_.Path() + "/" + c.Name + "-" + c.Fifo;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {"records", fifo};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    test::ChildProcess records(VIREO_BOOT, args, dir_.Path() + "/" + c.Name + ".err");
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // once the command opened it
    ASSERT_GE(writer, 0);
    const bool csv = c.Fifo.ends_with(".csv");
    const auto line = [&](const BoardRecord& r) { return csv ? BoardRecordCsvLine(r) : BoardRecordJsonLine(r); };
    const std::string first = (csv ? BoardRecordCsvHeader() : std::string()) + line(records_[0]) + line(records_[2]);
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_NE(records.WaitForLineStarting(c.FirstLine), "") << records.Out();
    const std::string last = line(records_[3]);
    ASSERT_EQ(::write(writer, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    ::close(writer);
    EXPECT_EQ(records.Wait(), 0) << records.Err();
    EXPECT_EQ(records.Err(), "");
    EXPECT_NE(records.Out().find("VB-3"), std::string::npos) << records.Out();
  }
}

// A log far larger than the memory the command may take (the address
// space limited, the log fed through a pipe, so no file on the disk holds
// it): the summary reads it all and counts every record.
TEST_F(RecordsCommandTest, ALogLargerThanTheMemoryIsSummedUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than the limit";
#else
  ::signal(SIGPIPE, SIG_IGN);  // a command that died must fail the test, not end it
  constexpr int kLimitKb = 100 * 1024;
  test::ChildProcess records(
      "/bin/sh",
      {"-c", "ulimit -v " + std::to_string(kLimitKb) + " && exec \"$0\" records /dev/stdin --summary --json", VIREO_BOOT},
      dir_.Path() + "/big.err", true);
  // An hour of records at a time, hours on end: 160 MB in all.
  std::size_t written = 0;
  int boards = 0;
  for (int hour = 0; written < 160u * 1024 * 1024; ++hour) {
    std::string block;
    for (int i = 0; i < 200; ++i, ++boards) {
      char time[64];
      std::snprintf(time, sizeof time, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + hour / 672, 1 + hour / 24 % 28,
                    hour % 24, i / 4 % 60, i % 60);
      BoardRecord r = records_[i % 4];
      r.Time = time;
      r.Seconds = 10 + i % 7;
      block += BoardRecordJsonLine(r);
    }
    records.WriteStdin(block);
    written += block.size();
  }
  records.CloseStdin();
  ASSERT_EQ(records.Wait(std::chrono::seconds(120)), 0) << records.Err();
  const std::vector<std::string> lines = test::LinesOf(records.Out());
  ASSERT_EQ(lines.size(), 2u) << records.Err();
  const Json summary = Json::parse(lines[0]);
  int counted = 0;
  for (const Json& station : summary["stations"]) counted += station["boards"].get<int>() + station["interrupted"].get<int>();
  EXPECT_EQ(counted, boards);
  EXPECT_EQ(summary["stations"][0]["median_passed_seconds"], 13.0);
#endif
}

// The line's database and a log read as one line, oldest first, the
// database's records fetched a page at a time; its summary worked out by the
// database gives what the summary of the same records from a log gives.
TEST_F(RecordsCommandTest, TheDatabasesRecordsAndSummary) {
  std::optional<test::TestDatabase> database = test::TestDatabase::Make();
  if (!database) GTEST_SKIP() << "VIREO_TEST_DB is not set: no PostgreSQL to test against";
  ::setenv("VIREO_DB_PASSWORD", database->Password().c_str(), 1);
  ASSERT_EQ(test::VireoBoot({"db", "init", "--db", database->Connection()}).Status, 0);
  // Station b's records in the database, more of them than a page holds,
  // and the same records in a log.
  constexpr int kStored = 4500;
  std::string error;
  database->Rows(
      "INSERT INTO vireo_records SELECT '2026-12-16T' || lpad((12 + i / 3600)::text, 2, '0') || ':' || "
      "lpad((i / 60 % 60)::text, 2, '0') || ':' || lpad((i % 60)::text, 2, '0') || '.000Z', 'line3-b', 'Bo', '1.0.0', "
      "'upgrade', 'COM100', '', '', '', '', 'app-v5.fw', '" + records_[1].FileSha256 + "', '', NULL, NULL, "
      "CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'passed' END, 0, '', 3, 3, 0, 5 + i % 9, 1, NULL, '', '', "
      "'00000000-0000-4000-8000-' || lpad(i::text, 12, '0'), 'VB-' || (100 + i), '', '', NULL, NULL, NULL, NULL "
      "FROM generate_series(0, " + std::to_string(kStored - 1) + ") AS i",
      &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(database->Value("SELECT COUNT(*) FROM vireo_records"), std::to_string(kStored));
  std::string log;
  for (int i = 0; i < kStored; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-16T%02d:%02d:%02d.000Z", 12 + i / 3600, i / 60 % 60, i % 60);
    BoardRecord r = records_[1];
    r.Time = time;
    r.Outcome = i % 10 == 0 ? "failed" : "passed";
    r.Seconds = 5 + i % 9;
    log += BoardRecordJsonLine(r);
  }
  const std::string whole = Write("whole.jsonl", log);

  const test::ProgramRun both = Records({jsonLog_, "--db", database->Connection(), "--json"});
  ASSERT_EQ(both.Status, 0) << both.Err;
  const std::vector<std::string> lines = test::LinesOf(both.Out);
  ASSERT_EQ(lines.size(), kStored + 2u + 1u);
  std::vector<std::string> times;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) times.push_back(Json::parse(lines[i])["time"]);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(Json::parse(lines[0])["serial"], "VB-100");
  // Of a log's record and the database's at one time (12:00:10), the log's
  // (given first) comes first.
  EXPECT_EQ(Json::parse(lines[10])["serial"], "VB-1");
  EXPECT_EQ(Json::parse(lines[11])["serial"], "VB-110");

  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--outcome", "passed"}, {"--since", "2026-12-16T12:30"}}) {
    std::vector<std::string> fromDatabase = {"--db", database->Connection(), "--summary", "--json"};
    std::vector<std::string> fromLog = {whole, "--station", "line3-b", "--summary", "--json"};
    fromDatabase.insert(fromDatabase.end(), extra.begin(), extra.end());
    fromLog.insert(fromLog.end(), extra.begin(), extra.end());
    const test::ProgramRun a = Records(fromDatabase);
    const test::ProgramRun b = Records(fromLog);
    ASSERT_EQ(a.Status, 0) << a.Err;
    EXPECT_EQ(test::LinesOf(a.Out).at(0), test::LinesOf(b.Out).at(0));  // the end objects' times differ
    EXPECT_NE(a.Out.find("\"line3-b\""), std::string::npos) << a.Out;
  }
}

}  // namespace
}  // namespace vireo
