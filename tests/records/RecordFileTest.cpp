// Board logs read back: every field of both formats, the lines a crash or a
// hand leaves in a log, CSV quoting and the columns of an older program.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/BoardLog.h"
#include "records/RecordFile.h"
#include "support/TempDir.h"

namespace vireo::records {
namespace {

auto FieldsOf(const BoardRecord& r) {
  return std::tie(r.Time, r.Station, r.Operator, r.ToolVersion, r.Command, r.Port, r.Device, r.UsbVendorId,
                  r.UsbProductId, r.UsbSerial, r.File, r.FileSha256, r.FileCrc32, r.DeviceId, r.ProtocolVersion,
                  r.Outcome, r.ExitStatus, r.LastLogLine, r.RegionsSent, r.Regions, r.FailedAnswers, r.Seconds,
                  r.Board, r.AnswerLatencyMedianMs, r.SignatureKeyId, r.SignatureComment, r.RecordId, r.Serial,
                  r.SerialCounter, r.MachineId, r.Failure.Kind, r.Failure.Region, r.Failure.Page,
                  r.Failure.Attempts);
}
static_assert(std::tuple_size_v<decltype(FieldsOf(BoardRecord{}))> == std::size(kBoardRecordFields));

// The failure's line is the record's last line (CSV has no column of its own for it).
bool SameFailureLine(const BoardRecord& r) { return !r.Failure.Failed() || r.Failure.Line == r.LastLogLine; }

void ExpectSameRecord(const BoardRecord& got, const BoardRecord& want) {
  EXPECT_TRUE(FieldsOf(got) == FieldsOf(want)) << "read:    " << BoardRecordJsonLine(got)
                                               << "written: " << BoardRecordJsonLine(want);
  EXPECT_TRUE(SameFailureLine(got)) << BoardRecordJsonLine(got);
}

// A failed board with every field set, texts that need quoting in CSV and
// escaping in JSON.
BoardRecord FullRecord() {
  BoardRecord r;
  r.Time = "2026-12-16T12:03:04.517Z";
  r.Station = "line3-a";
  r.Operator = "Ann \"Annie\" K., Łódź";
  r.ToolVersion = "1.0.0";
  r.Command = "upgrade";
  r.Port = "COM101";
  r.Device = "/dev/ttyUSB1";
  r.UsbVendorId = "0403";
  r.UsbProductId = "6001";
  r.UsbSerial = "A10K3L9Z";
  r.File = "/srv/fw/app v5, final.fw";
  r.FileSha256 = "3f2a9c1e5b7d4f60a8c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5";
  r.FileCrc32 = "B8F099FD";
  r.DeviceId = 5;
  r.ProtocolVersion = 5;
  r.Outcome = "failed";
  r.ExitStatus = 1;
  r.LastLogLine = "      Page checksum error. - próba 5/5.";
  r.RegionsSent = 1;
  r.Regions = 3;
  r.FailedAnswers = 5;
  r.Seconds = 12.25;
  r.Board = 17;
  r.AnswerLatencyMedianMs = 1.5;
  r.SignatureKeyId = "48296CD82D34AF3B";
  r.SignatureComment = "release 5.0 \"final\"";
  r.RecordId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.Serial = "VB-000123";
  r.SerialCounter = "line3";
  r.Failure.Kind = "page_attempts";
  r.Failure.Region = "flash";
  r.Failure.Page = 65535;
  r.Failure.Attempts = {"no_answer", "damaged", "checksum", "unknown:122", "checksum"};
  r.Failure.Line = r.LastLogLine;
  return r;
}

// A passed board of a plain run: the missing numbers, the empty texts.
BoardRecord PlainRecord() {
  // What is not set here keeps the default of BoardRecord: optional numbers are missing and texts
  // are empty, and both have to come back like that instead of as 0 or as a word.
  BoardRecord r;
  r.Time = "2026-12-16T13:00:00.000Z";
  r.Station = "line3-b";
  r.Command = "fonts";
  r.Port = "/dev/pts/3";
  r.File = "font.bmp";
  r.Outcome = "passed";
  r.Regions = 1;
  r.RegionsSent = 1;
  r.Seconds = 3;
  return r;
}

// The header comes once, at the top. Header and lines bring their own line ends, so nothing is put
// between them.
std::string CsvLog(const std::vector<BoardRecord>& records) {
  std::string text = BoardRecordCsvHeader();
  for (const BoardRecord& r : records) text += BoardRecordCsvLine(r);
  return text;
}

std::string JsonLog(const std::vector<BoardRecord>& records) {
  std::string text;
  for (const BoardRecord& r : records) text += BoardRecordJsonLine(r);
  return text;
}

TEST(RecordFileTest, EveryFieldReadsBackFromBothFormats) {
  for (const bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "CSV" : "JSON lines");
    const std::vector<BoardRecord> written = {FullRecord(), PlainRecord()};
    const RecordFileContent read = ParseRecordText(csv ? CsvLog(written) : JsonLog(written), csv);
    // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(read.Skipped.empty()) << read.Skipped.front().Why;
    ASSERT_EQ(read.Records.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) ExpectSameRecord(read.Records[i], written[i]);
  }
}

TEST(RecordFileTest, TextsComeBackAsTheLogWroteThem) {
  struct Case {
    std::string Name;
    std::string Written;
    std::string FromJson;
    std::string FromCsv;
  };
  const std::vector<Case> cases = {
      {"NotUtf8", "fw\xFF\xFE.bin", "fw\xEF\xBF\xBD\xEF\xBF\xBD.bin", "fw\xEF\xBF\xBD\xEF\xBF\xBD.bin"},
      // A spreadsheet would run it: the CSV cell has a "'" before it, which
      // is the log's and not the value's.
      {"Formula", "=HYPERLINK(\"x\")", "=HYPERLINK(\"x\")", "=HYPERLINK(\"x\")"},
      {"Minus", "-Ann=1+2", "-Ann=1+2", "-Ann=1+2"},
      {"Tab", "\tx", "\tx", "\xEF\xBF\xBDx"},
      {"QuoteOfItsOwn", "'quoted'", "'quoted'", "'quoted'"},
      {"ControlInCsv", "a\x1b[2Jb", "a\x1b[2Jb", "a\xEF\xBF\xBD[2Jb"},
      {"LineEnd", "two\r\nlines", "two\r\nlines", "two\xEF\xBF\xBD\xEF\xBF\xBDlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BoardRecord r = PlainRecord();
    r.UsbSerial = c.Written;
    const RecordFileContent json = ParseRecordText(BoardRecordJsonLine(r), false);
    const RecordFileContent csv = ParseRecordText(CsvLog({r}), true);
    ASSERT_EQ(json.Records.size(), 1u);
    ASSERT_EQ(csv.Records.size(), 1u);
    EXPECT_EQ(json.Records[0].UsbSerial, c.FromJson);
    EXPECT_EQ(csv.Records[0].UsbSerial, c.FromCsv);
  }
}

TEST(RecordFileTest, AJsonLineWithABadByteReadsWithItReplaced) {
  // Another program's (or an older one's) line: a byte that is not UTF-8
  // inside a text, as the log itself never writes it.
  const std::vector<std::string> lines = {
      R"({"time":"2026-12-16T12:00:00.000Z","outcome":"passed","operator":"J)" "\xF3" R"(zef"})",
      R"({"time":"2026-12-16T12:00:00.000Z","outcome":"passed","operator":"cut )" "\xE2\x82" R"("})",
  };
  const std::vector<std::string> operators = {"J\xEF\xBF\xBDzef", "cut \xEF\xBF\xBD\xEF\xBF\xBD"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RecordFileContent read = ParseRecordText(lines[i] + "\n", false);
    ASSERT_EQ(read.Records.size(), 1u) << (read.Skipped.empty() ? "" : read.Skipped[0].Why);
    EXPECT_EQ(read.Records[0].Operator, operators[i]);
  }
}

TEST(RecordFileTest, ALastLineWithoutItsEndIsSkipped) {
  for (const bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "CSV" : "JSON lines");
    const std::string whole = csv ? CsvLog({FullRecord(), PlainRecord()}) : JsonLog({FullRecord(), PlainRecord()});
    // CSV lines end in "\r\n" and JSON lines in "\n", so cutting this many bytes leaves the last
    // record complete but for its end.
    const std::size_t lineEnd = csv ? 2 : 1;
    // Lines are counted from 1, and in CSV the header is the first of them.
    const std::size_t lastLine = csv ? 3 : 2;
    // Cut inside the last record, and just before its line end.
    for (const std::size_t cut : {std::size_t{40}, lineEnd}) {
      // Even the record that lacks only its line end is skipped: nothing shows whether its last
      // value is whole or was cut short.
      const RecordFileContent read = ParseRecordText(whole.substr(0, whole.size() - cut), csv);
      ASSERT_EQ(read.Records.size(), 1u) << "cut " << cut;
      ExpectSameRecord(read.Records[0], FullRecord());
      ASSERT_EQ(read.Skipped.size(), 1u);
      EXPECT_EQ(read.Skipped[0].Line, lastLine);
      EXPECT_NE(read.Skipped[0].Why.find("cut off"), std::string::npos) << read.Skipped[0].Why;
    }
  }
}

TEST(RecordFileTest, ALogCutAnywhereGivesItsWholeLinesAndNoMore) {
  // A power cut may leave the log's end at any byte.
  const std::vector<BoardRecord> written = {FullRecord(), PlainRecord(), FullRecord()};
  for (const bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "CSV" : "JSON lines");
    const std::string whole = csv ? CsvLog(written) : JsonLog(written);
    // Both ends are included: 0 gives an empty log and whole.size() the uncut one.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
      const std::string_view text = std::string_view(whole).substr(0, cut);
      const auto lineEnds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      // Each whole line is a record except CSV's header: two line ends make one record. With none,
      // the test for 0 keeps the unsigned subtraction from wrapping round to a huge number.
      const std::size_t wholeRecords = csv ? (lineEnds > 0 ? lineEnds - 1 : 0) : lineEnds;
      const RecordFileContent read = ParseRecordText(text, csv);
      ASSERT_EQ(read.Records.size(), wholeRecords) << "cut at " << cut;
      for (std::size_t i = 0; i < read.Records.size(); ++i) ExpectSameRecord(read.Records[i], written[i]);
      // A cut between '\r' and '\n' counts as a part line too, so a lone '\r' must not be taken
      // for a line end. A cut right after '\n' leaves nothing over to skip.
      const bool partLine = !text.empty() && text.back() != '\n';
      ASSERT_EQ(read.Skipped.size(), partLine ? 1u : 0u) << "cut at " << cut;
    }
  }
}

TEST(RecordFileTest, ALineCutOffInsideTheLogIsSkippedAndTheNextReads) {
  // Windows cannot cut a log opened for appending: the next record starts a
  // new line after the cut-off one.
  const std::string full = BoardRecordJsonLine(FullRecord());
  // The broken piece has a line end of its own here, so it is refused because it does not parse,
  // not because the text stops. The record after it must not suffer.
  const std::string text = full.substr(0, 60) + "\n" + BoardRecordJsonLine(PlainRecord());
  const RecordFileContent read = ParseRecordText(text, false);
  ASSERT_EQ(read.Records.size(), 1u);
  ExpectSameRecord(read.Records[0], PlainRecord());
  ASSERT_EQ(read.Skipped.size(), 1u);
  EXPECT_EQ(read.Skipped[0].Line, 1u);
}

TEST(RecordFileTest, CsvQuotingAsRfc4180HasIt) {
  // Undoubling turns "say ""hi""" in its outer quotes into say "hi". Two quotes alone are an empty
  // cell, four are a cell holding one quote, and a comma in quotes does not part cells.
  const std::string text =
      "time,outcome,operator,file,last_log_line\r\n"
      "2026-12-16T12:00:00.000Z,passed,\"K., Ann\",\"say \"\"hi\"\"\",\"\"\r\n"
      "2026-12-16T12:00:01.000Z,passed,plain,\",\",\"\"\"\"\r\n";
  const RecordFileContent read = ParseRecordText(text, true);
  ASSERT_TRUE(read.Skipped.empty()) << read.Skipped.front().Why;
  ASSERT_EQ(read.Records.size(), 2u);
  EXPECT_EQ(read.Records[0].Operator, "K., Ann");
  EXPECT_EQ(read.Records[0].File, "say \"hi\"");
  EXPECT_EQ(read.Records[0].LastLogLine, "");
  EXPECT_EQ(read.Records[1].File, ",");
  EXPECT_EQ(read.Records[1].LastLogLine, "\"");
}

TEST(RecordFileTest, AnOlderHeaderPlacesItsColumns) {
  // Fewer columns, another order, a column this program does not know, LF
  // line ends and a byte order mark, as a spreadsheet may save it.
  const std::string text =
      "\xEF\xBB\xBF"
      "outcome,seconds,colour,time,station,device_id,exit\n"
      "failed,7.300,red,2026-12-16T12:03:04.517Z,line1,,1\n"
      "passed,6.000,green,2026-12-16T12:04:00.000Z,line1,5,0\n";
  const RecordFileContent read = ParseRecordText(text, true);
  ASSERT_TRUE(read.Skipped.empty()) << read.Skipped.front().Why;
  ASSERT_EQ(read.Records.size(), 2u);
  const BoardRecord& failed = read.Records[0];
  EXPECT_EQ(failed.Outcome, "failed");
  EXPECT_DOUBLE_EQ(failed.Seconds, 7.3);
  EXPECT_EQ(failed.Time, "2026-12-16T12:03:04.517Z");
  EXPECT_EQ(failed.Station, "line1");
  // The column is there but its cell is empty: that is a missing number, not 0.
  EXPECT_FALSE(failed.DeviceId.has_value());
  EXPECT_EQ(failed.ExitStatus, 1);
  // These two have no column in this header, so they keep the record's defaults: an empty text and
  // board 1.
  EXPECT_EQ(failed.RecordId, "");
  EXPECT_EQ(failed.Board, 1);
  EXPECT_EQ(read.Records[1].DeviceId, 5);
}

// The log of the version before record ids (26 columns), to which the next
// version appended its longer records before such logs were refused: those
// lines hold this version's columns in its order, and read whole; its own
// 26-cell lines read as they did. A line of more cells than this version
// writes is no record.
TEST(RecordFileTest, LongerRecordsUnderTheOlderHeaderReadWhole) {
  std::string older;
  for (std::size_t c = 0; c < 26; ++c) older += (c == 0 ? "" : ",") + std::string(kBoardRecordFields[c]);
  std::string olderLine = BoardRecordCsvLine(PlainRecord());
  for (std::size_t c = 26; c < std::size(kBoardRecordFields); ++c) olderLine.erase(olderLine.rfind(','));
  olderLine += "\r\n";
  std::string tooLong = BoardRecordCsvLine(FullRecord());
  tooLong.insert(tooLong.size() - 2, ",x");
  const RecordFileContent read =
      ParseRecordText(older + "\r\n" + olderLine + BoardRecordCsvLine(FullRecord()) + tooLong, true);
  ASSERT_EQ(read.Records.size(), 2u);
  ExpectSameRecord(read.Records[0], PlainRecord());
  ExpectSameRecord(read.Records[1], FullRecord());
  ASSERT_EQ(read.Skipped.size(), 1u);
  EXPECT_EQ(read.Skipped[0].Line, 4u);
}

TEST(RecordFileTest, LinesThatAreNotRecordsAreSkippedWithTheirReason) {
  struct Case {
    std::string Name;
    bool Csv;
    std::string Line;  // between two good records
    std::string Why;   // a part of the reason; empty: passed over without a word
  };
  const std::string header = "time,outcome,exit,operator\r\n";
  // 4294967296 is 2^32: cut down to 32 bits it would be 0 and read as a passed board. 1e999 is
  // more than a double holds, and the JSON parser refuses the whole line. The "end" event has an
  // outcome and a time that is not text, yet it gives no complaint, so it has to be told apart
  // before the fields are checked.
  const std::vector<Case> cases = {
      {"Text", false, "hello", "not JSON"},
      {"Array", false, "[1,2]", "not a JSON object"},
      {"NoOutcome", false, R"({"time":"2026-12-16T12:00:00.000Z"})", "no outcome"},
      {"TimeNotText", false, R"({"time":5,"outcome":"passed"})", "no time"},
      {"ExitNotANumber", false, R"({"time":"t","outcome":"passed","exit":"zero"})", "exit"},
      {"ExitTooLarge", false, R"({"time":"t","outcome":"passed","exit":4294967296})", "exit"},
      {"SecondsAsText", false, R"({"time":"t","outcome":"passed","seconds":"7"})", "seconds"},
      {"SecondsOverflow", false, R"({"time":"t","outcome":"passed","seconds":1e999})", "not JSON"},
      {"EndEvent", false, R"({"event":"end","time":0.1,"outcome":"succeeded","exit":0,"meaning":"done"})", ""},
      {"TooFewCells", true, "2026-12-16T12:00:00.000Z,passed,0", "3 cells, the header has 4"},
      {"TooManyCells", true, "2026-12-16T12:00:00.000Z,passed,0,a,b", "5 cells"},
      {"OpenQuote", true, "2026-12-16T12:00:00.000Z,passed,0,\"Ann", "not closed"},
      {"TextAfterQuote", true, "2026-12-16T12:00:00.000Z,passed,0,\"Ann\"x", "closing quote"},
      {"StrayQuote", true, "2026-12-16T12:00:00.000Z,passed,0,An\"n", "quote inside"},
      {"ExitNotANumber", true, "2026-12-16T12:00:00.000Z,passed,x1,Ann", "exit is not a number"},
      {"ExitTooLarge", true, "2026-12-16T12:00:00.000Z,passed,4294967296,Ann", "exit is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + (c.Csv ? " (CSV)" : " (JSON)"));
    BoardRecord first = PlainRecord();
    BoardRecord second = FullRecord();
    std::string text;
    if (c.Csv) {
      text = header + "2026-12-16T11:00:00.000Z,passed,0,Bo\r\n" + c.Line + "\r\n" +
             "2026-12-16T11:01:00.000Z,failed,1,Cy\r\n";
    } else {
      text = BoardRecordJsonLine(first) + c.Line + "\n" + BoardRecordJsonLine(second);
    }
    const RecordFileContent read = ParseRecordText(text, c.Csv);
    // The records on both sides have to be read in each case. For "OpenQuote" this means that an
    // unclosed quote ends with its line and does not swallow the next record.
    EXPECT_EQ(read.Records.size(), 2u);
    if (c.Why.empty()) {
      EXPECT_TRUE(read.Skipped.empty());
      continue;
    }
    ASSERT_EQ(read.Skipped.size(), 1u);
    EXPECT_EQ(read.Skipped[0].Line, 2u + (c.Csv ? 1 : 0));
    EXPECT_NE(read.Skipped[0].Why.find(c.Why), std::string::npos) << read.Skipped[0].Why;
  }
}

TEST(RecordFileTest, SecondsThatAreNoNumberSkipTheirLine) {
  // Common number parsers accept "nan" and "inf" and read "7s" as 7, so the reader has to ask for
  // a finite number that fills the whole cell.
  for (const std::string seconds : {"nan", "inf", "-inf", "1e999", "7s"}) {
    const RecordFileContent read = ParseRecordText("time,outcome,seconds\r\nt,passed," + seconds + "\r\n", true);
    EXPECT_TRUE(read.Records.empty()) << seconds;
    ASSERT_EQ(read.Skipped.size(), 1u) << seconds;
    EXPECT_NE(read.Skipped[0].Why.find("seconds is not a number"), std::string::npos) << read.Skipped[0].Why;
  }
}

TEST(RecordFileTest, ACsvFileWithoutTheLogsHeaderReadsNothing) {
  const RecordFileContent read = ParseRecordText("name,size\r\nfont.bmp,74518\r\n", true);
  EXPECT_TRUE(read.Records.empty());
  ASSERT_EQ(read.Skipped.size(), 1u);
  EXPECT_EQ(read.Skipped[0].Line, 1u);
}

TEST(RecordFileTest, EmptyAndBlankFilesHoldNoRecords) {
  for (const bool csv : {false, true}) {
    // A blank CSV file has no header either, but that is an empty log and not a wrong one, so
    // nothing is reported.
    for (const std::string text : {"", "\n", "\r\n\r\n"}) {
      const RecordFileContent read = ParseRecordText(text, csv);
      EXPECT_TRUE(read.Records.empty());
      EXPECT_TRUE(read.Skipped.empty());
    }
  }
}

TEST(RecordFileTest, TheFilesNameSaysItsFormat) {
  test::TempDir dir;
  const std::string csv = CsvLog({FullRecord()});
  const std::string json = JsonLog({FullRecord()});
  // The ending is in capitals to show that its case does not matter. Each text parses only in its
  // own format, so a record read back means that the format was chosen rightly.
  const std::string csvPath = dir.Write("boards.CSV", std::vector<std::uint8_t>(csv.begin(), csv.end()));
  const std::string jsonPath = dir.Write("boards.jsonl", std::vector<std::uint8_t>(json.begin(), json.end()));
  for (const std::string& path : {csvPath, jsonPath}) {
    const RecordFileContent read = ReadRecordFile(path);
    ASSERT_EQ(read.Records.size(), 1u) << path;
    EXPECT_EQ(read.Records[0].RecordId, FullRecord().RecordId);
  }
}

TEST(RecordFileTest, AFileThatCannotBeReadIsNamed) {
  test::TempDir dir;
  // The second path is a directory. On Linux it can be opened like a file and fails only when it
  // is read, so checking the opening alone would take it for an empty log.
  for (const std::string& path : {dir.Path() + "/missing.jsonl", dir.Path()}) {
    try {
      ReadRecordFile(path);
      ADD_FAILURE() << path << " was read";
    } catch (const std::runtime_error& e) {
      // The message has to carry the path, as a caller reading several logs could not tell
      // otherwise which one failed.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

// A station that starts reads back only its shift: the journal's tail, far
// less than a year of records, yet every record since the shift's start,
// whichever line the tail's first step cuts, and a line a crash cut off is
// passed over.
TEST(RecordFileTest, TheTailHoldsEveryRecordSinceATimeAndNotTheWholeJournal) {
  test::TempDir dir;
  constexpr int kRecords = 6000;  // a record a minute: over four days
  std::vector<BoardRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    BoardRecord r = FullRecord();
    char time[40];
    std::snprintf(time, sizeof time, "2027-01-%02dT%02d:%02d:00.000Z", 1 + i / 1440, i / 60 % 24, i % 60);
    r.Time = time;
    r.RecordId = std::to_string(i);
    records.push_back(r);
  }
  for (const bool csv : {false, true}) {
    SCOPED_TRACE(csv ? "CSV" : "JSON lines");
    std::string text = csv ? CsvLog(records) : JsonLog(records);
    // A crash left half a line near the end, then the station went on.
    const std::size_t cut = text.rfind('\n', text.size() - 2000) + 1;
    text.insert(cut, "{\"time\":\"2027-01-05T\n");
    const std::string path =
        dir.Write(csv ? "journal.csv" : "journal.jsonl", std::vector<std::uint8_t>(text.begin(), text.end()));
    for (const int first : {kRecords - 1, kRecords - 400, kRecords - 3000, 0}) {
      const RecordFileContent tail = ReadRecordTail(path, records[first].Time);
      std::size_t since = 0;
      for (const BoardRecord& r : tail.Records) since += r.Time >= records[first].Time ? 1 : 0;
      EXPECT_EQ(since, static_cast<std::size_t>(kRecords - first)) << "since record " << first;
      ASSERT_FALSE(tail.Records.empty());
      EXPECT_EQ(tail.Records.back().RecordId, std::to_string(kRecords - 1));
      if (first == kRecords - 1) {
        EXPECT_LT(tail.Records.size(), 1000u) << "the tail, not the journal";
      }
    }
  }
  EXPECT_TRUE(ReadRecordTail(dir.Path() + "/missing.jsonl", "2027-01-01T00:00:00.000Z").Records.empty());
  // No record says where to stop (one long line of garbage before the last
  // records): the tail stops at its cap, with the records it found.
  for (const std::size_t before : {std::size_t{0}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(before);
    std::string text(before, 'x');
    text += std::string(5 << 20, 'y') + "\n" + JsonLog({records[kRecords - 2], records[kRecords - 1]});
    const std::string path = dir.Write("garbage.jsonl", std::vector<std::uint8_t>(text.begin(), text.end()));
    const RecordFileContent tail = ReadRecordTail(path, "2020-01-01T00:00:00.000Z", 1 << 20);
    EXPECT_TRUE(tail.Capped);
    ASSERT_EQ(tail.Records.size(), 2u);
    EXPECT_EQ(tail.Records.back().RecordId, std::to_string(kRecords - 1));
    EXPECT_FALSE(ReadRecordTail(path, "2020-01-01T00:00:00.000Z").Capped) << "within the cap: the whole file";
  }
  EXPECT_TRUE(ReadRecordTail(dir.Path(), "2027-01-01T00:00:00.000Z").Records.empty()) << "a folder holds none";
}

}  // namespace
}  // namespace vireo::records

namespace vireo::records {
namespace {

// The quick reader takes the lines the log writes; every other line goes to
// the careful one. Whichever took it, a line reads as the careful reader
// alone reads it: the same record, or the same reason to skip it.
TEST(RecordFileStreamTest, EveryLineReadsAsTheCarefulReaderReadsIt) {
  const std::string good = BoardRecordJsonLine(FullRecord());
  const std::string plain = BoardRecordJsonLine(PlainRecord());
  const auto body = [](const std::string& line) { return line.substr(0, line.size() - 2); };  // no "}\n"
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"AsWritten", good.substr(0, good.size() - 1)},
      {"Plain", plain.substr(0, plain.size() - 1)},
      {"TextAfter", body(good) + "} x"},
      {"SecondObject", body(good) + "}{}"},
      {"ClosedTwice", body(good) + "}}"},
      {"NotClosed", body(good)},
      {"TimeTwice", body(good) + ",\"time\":\"2027-01-01T00:00:00.000Z\"}"},
      {"TimeNullLater", body(good) + ",\"time\":null}"},
      {"FailureTwice", body(good) + ",\"failure\":null}"},
      {"RawTabInText", R"({"time":"2026-12-16T12:00:00.000Z","outcome":"passed","operator":"A)" "\t" R"(B"})"},
      {"EscapedKey", R"({"ti\u006de":"2026-12-16T12:00:00.000Z","outcome":"passed"})"},
      {"EscapedText", R"({"time":"2026-12-16T12:00:00.000Z","outcome":"passed","operator":"\u0141\u00f3d\u017a \"x\""})"},
      {"LoneSurrogate", R"({"time":"2026-12-16T12:00:00.000Z","outcome":"passed","operator":"\ud800"})"},
      {"ExitAsDecimal", R"({"time":"t","outcome":"passed","exit":1.0})"},
      {"ExitAsExponent", R"({"time":"t","outcome":"passed","exit":1e2})"},
      {"ExitNegative", R"({"time":"t","outcome":"failed","exit":-2147483648})"},
      {"ExitBeyondInt", R"({"time":"t","outcome":"failed","exit":-2147483649})"},
      {"BoardHuge", R"({"time":"t","outcome":"failed","board":18446744073709551616})"},
      {"SecondsWhole", R"({"time":"t","outcome":"passed","seconds":7})"},
      {"SecondsHuge", R"({"time":"t","outcome":"passed","seconds":1e400})"},
      {"SecondsTiny", R"({"time":"t","outcome":"passed","seconds":4.9e-324})"},
      {"PageAsText", R"({"time":"t","outcome":"failed","failure":{"kind":"x","page":"3"}})"},
      {"AttemptsOfNumbers", R"({"time":"t","outcome":"failed","failure":{"kind":"x","attempts":[1]}})"},
      {"FailureKindTwice", R"({"time":"t","outcome":"failed","failure":{"kind":"x","kind":"y"}})"},
      {"FailureOfOtherKeys", R"({"time":"t","outcome":"failed","failure":{"kind":"x","why":{"a":[null,true]}}})"},
      {"UnknownBadAtom", R"({"time":"t","outcome":"passed","later":[1,tru]})"},
      {"UnknownDeep", R"({"time":"t","outcome":"passed","later":{"a":{"b":[[[{"c":-0.5e3}]]]}}})"},
      {"CsvColumnName", R"({"time":"t","outcome":"failed","failure_kind":"x"})"},
      {"Event", R"({"event":"end","time":"t","outcome":"passed"})"},
      {"TopArray", R"([{"time":"t","outcome":"passed"}])"},
      {"TopString", R"("time")"},
      {"BadByte", "{\"time\":\"t\",\"outcome\":\"passed\",\"operator\":\"\xC3(\"}"},
      {"BadByteInKey", "{\"time\":\"t\",\"outcome\":\"passed\",\"\xFF\":1}"},
      {"NulInText", std::string(R"({"time":"t","outcome":"passed","operator":"a)") + '\0' + "b\"}"},
  };
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    std::string why;
    const std::optional<BoardRecord> careful = detail::CarefulRecordOfJsonLine(line, why);
    const RecordFileContent read = ParseRecordText(line + "\n", false);
    if (careful) {
      ASSERT_EQ(read.Records.size(), 1u) << (read.Skipped.empty() ? "" : read.Skipped[0].Why);
      ExpectSameRecord(read.Records[0], *careful);
      EXPECT_EQ(read.Records[0].Failure.Line, careful->Failure.Line);
    } else {
      EXPECT_TRUE(read.Records.empty());
      if (why == "a --json event") {
        EXPECT_TRUE(read.Skipped.empty());
      } else {
        ASSERT_EQ(read.Skipped.size(), 1u);
        EXPECT_EQ(read.Skipped[0].Why, why);
      }
    }
  }
}

// Bytes that come a few at a time (a FIFO, a slow disk) break lines
// anywhere: the records are the same as from one read of the whole.
TEST(RecordFileStreamTest, BytesInPiecesReadAsTheWhole) {
  std::vector<BoardRecord> written;
  for (int i = 0; i < 40; ++i) {
    BoardRecord r = i % 2 == 0 ? FullRecord() : PlainRecord();
    r.Board = i;
    written.push_back(r);
  }
  for (const bool csv : {false, true}) {
    const std::string text = "\xEF\xBB\xBF" + (csv ? CsvLog(written) : JsonLog(written)) + "cut";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{700}}) {
      SCOPED_TRACE(std::string(csv ? "CSV" : "JSON") + " in pieces of " + std::to_string(piece));
      std::size_t at = 0;
      int waits = 0;
      RecordReader reader(
          [&](char* into, std::size_t most) {
            const std::size_t n = std::min({most, piece, text.size() - at});
            std::copy_n(text.data() + at, n, into);
            at += n;
            return n;
          },
          csv, true, 100);  // a block shorter than a line: it grows
      reader.BeforeWait([&] { ++waits; });
      std::vector<SkippedLine> skipped;
      reader.OnSkipped([&](const SkippedLine& s) { skipped.push_back(s); });
      BoardRecord record;
      std::size_t n = 0;
      while (reader.Next(record)) ExpectSameRecord(record, written.at(n++));
      EXPECT_EQ(n, written.size());
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].Line, written.size() + (csv ? 2 : 1));
      EXPECT_NE(skipped[0].Why.find("no line end"), std::string::npos);
      EXPECT_GE(waits, static_cast<int>(text.size() / piece));  // before every read
    }
  }
}

// A file with no line end for longer than any record (a disk image given by
// mistake) is not held whole: the line is skipped, the next one reads.
TEST(RecordFileStreamTest, ALineLongerThanAnyRecordIsSkippedNotHeld) {
  const std::string text = std::string(kLongestRecordLine + 5, 'x') + "\n" + BoardRecordJsonLine(PlainRecord());
  std::size_t at = 0;
  std::size_t largestRead = 0;
  RecordReader reader(
      [&](char* into, std::size_t most) {
        largestRead = std::max(largestRead, most);
        const std::size_t n = std::min(most, text.size() - at);
        std::copy_n(text.data() + at, n, into);
        at += n;
        return n;
      },
      false);
  std::vector<SkippedLine> skipped;
  reader.OnSkipped([&](const SkippedLine& s) { skipped.push_back(s); });
  BoardRecord record;
  ASSERT_TRUE(reader.Next(record));
  ExpectSameRecord(record, PlainRecord());
  EXPECT_FALSE(reader.Next(record));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Line, 1u);
  EXPECT_NE(skipped[0].Why.find("longer than 16 MiB"), std::string::npos) << skipped[0].Why;
  EXPECT_LE(largestRead, 2 * kLongestRecordLine + 4 * 1024 * 1024);
}

}  // namespace
}  // namespace vireo::records
