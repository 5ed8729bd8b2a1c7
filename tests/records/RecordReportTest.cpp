// What `vireo-boot records` makes of records: the summary's figures on a
// small shift, worked out by hand; the filter; the table a terminal shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "base/BoardLog.h"
#include "records/RecordFilter.h"
#include "records/RecordReport.h"

namespace vireo::records {
namespace {

// Feeds a fixed set of hand-built records to the summary, filter and table code and compares the
// results with figures worked out beforehand. Shift supplies the records, built through Board, for
// the summary and filter tests; expected counts and indexes depend on its contents and order, so
// changing a record there means recalculating them. The summary tests group the same records by
// station, package and hour, then read some figures back from the JSON. The table tests use their
// own texts and records, because they check characters and column widths.
constexpr const char* kAppSha = "aaaa0000111122223333444455556666777788889999aaaabbbbccccddddeeee";
// Differs from kAppSha in its first four digits and nowhere else, so comparing just the tails
// would merge the two packages.
constexpr const char* kFontSha = "ffff0000111122223333444455556666777788889999aaaabbbbccccddddeeee";

// The time is when the board finished: the start is worked out as the time less the seconds.
// Fields not set here, such as Serial, Port and Board, keep their defaults, which the table test
// relies on for its second row.
BoardRecord Board(const char* time, const char* station, const char* outcome, double seconds,
                  const char* file = "app-v5.fw", const char* sha = kAppSha) {
  BoardRecord r;
  r.Time = time;
  r.Station = station;
  r.Outcome = outcome;
  r.Seconds = seconds;
  r.File = file;
  r.FileSha256 = sha;
  return r;
}

// Two stations over two hours. line3-a: its first board starts at 12:00:00
// (12:00:10 less 10 s), its last record is at 13:00:00: 1 hour.
std::vector<BoardRecord> Shift() {
  // Grouped by station, not sorted by time: line3-b's 12:30 record follows line3-a's 13:00 one.
  // The order decides which group comes first and what the filter test's indexes mean.
  return {
      Board("2026-12-16T12:00:10.000Z", "line3-a", "passed", 10),
      Board("2026-12-16T12:20:00.000Z", "line3-a", "passed", 40, "/srv/fw/app-v5.fw"),
      Board("2026-12-16T12:40:00.000Z", "line3-a", "failed", 5),
      Board("2026-12-16T12:50:00.000Z", "line3-a", "interrupted", 2),
      Board("2026-12-16T13:00:00.000Z", "line3-a", "passed", 20),
      Board("2026-12-16T12:30:00.000Z", "line3-b", "passed", 30, "font.bmp", kFontSha),
      Board("2026-12-16T13:29:50.000Z", "line3-b", "passed", 10, "font.bmp", kFontSha),
      // The package could not be read: no SHA-256.
      Board("2026-12-16T13:45:00.000Z", "line3-b", "failed", 1, "gone.fw", ""),
  };
}

TEST(RecordSummaryTest, PerStation) {
  const RecordSummary summary = SummariseRecords(Shift());
  // ASSERT rather than EXPECT: with a wrong count the test must stop here, before it indexes
  // groups that may not exist.
  ASSERT_EQ(summary.Stations.size(), 2u);
  EXPECT_EQ(summary.Stations[0].Key, "line3-a");
  const RecordGroup& a = summary.Stations[0];
  EXPECT_EQ(a.Boards, 4);  // the interrupted board is counted apart
  EXPECT_EQ(a.Passed, 3);
  EXPECT_EQ(a.Failed, 1);
  EXPECT_EQ(a.Interrupted, 1);
  // 3 passed of 4 finished boards. Counting the interrupted one as well would give 60.
  EXPECT_DOUBLE_EQ(*a.YieldPercent, 75.0);
  EXPECT_DOUBLE_EQ(*a.MedianPassedSeconds, 20.0);  // of 10, 20, 40
  EXPECT_DOUBLE_EQ(*a.BoardsPerHour, 4.0);         // 4 boards in one hour

  const RecordGroup& b = summary.Stations[1];
  EXPECT_EQ(b.Boards, 3);
  // Two of three passed, about 66.7, which has no exact binary value, hence the tolerance.
  EXPECT_NEAR(*b.YieldPercent, 200.0 / 3, 1e-9);
  EXPECT_DOUBLE_EQ(*b.MedianPassedSeconds, 20.0);  // of 10 and 30: their mean
  // 12:29:30 (12:30:00 less 30 s) to 13:45:00: 75.5 minutes.
  EXPECT_NEAR(*b.BoardsPerHour, 3 * 60 / 75.5, 1e-9);
}

TEST(RecordSummaryTest, PerPackageBySha256) {
  const RecordSummary summary = SummariseRecords(Shift());
  ASSERT_EQ(summary.Packages.size(), 3u);
  // In the order of their first records; the same bytes under two names are
  // one package, named by its first record.
  EXPECT_EQ(summary.Packages[0].Key, kAppSha);
  // The second record has the same SHA-256 under /srv/fw/app-v5.fw; the name from the first record
  // stays.
  EXPECT_EQ(summary.Packages[0].File, "app-v5.fw");
  EXPECT_EQ(summary.Packages[0].Boards, 4);
  EXPECT_EQ(summary.Packages[0].Interrupted, 1);
  EXPECT_EQ(summary.Packages[1].Key, kFontSha);
  EXPECT_EQ(summary.Packages[1].Passed, 2);
  EXPECT_EQ(summary.Packages[2].Key, "");
  EXPECT_EQ(summary.Packages[2].File, "gone.fw");
  // One finished board that failed gives a real yield of 0, not a missing one. The median is
  // missing because no board passed.
  EXPECT_DOUBLE_EQ(*summary.Packages[2].YieldPercent, 0.0);
  EXPECT_FALSE(summary.Packages[2].MedianPassedSeconds.has_value());
}

TEST(RecordSummaryTest, PerHourInUtc) {
  std::vector<BoardRecord> records = Shift();
  // Its time cannot be read, yet the record is still counted, in a group of its own.
  records.push_back(Board("yesterday", "line3-a", "passed", 3));
  const RecordSummary summary = SummariseRecords(records);
  ASSERT_EQ(summary.Hours.size(), 3u);
  const RecordGroup& noon = summary.Hours[0];
  EXPECT_EQ(noon.Key, "2026-12-16T12");
  EXPECT_EQ(noon.Boards, 4);  // 12:00:10, 12:20, 12:40, 12:30; 12:50 interrupted
  EXPECT_EQ(noon.Interrupted, 1);
  // The divisor is the whole clock hour, not the span between records: from 12:00:00 to 12:50:00
  // the same 4 boards would come to 4.8.
  EXPECT_DOUBLE_EQ(*noon.BoardsPerHour, 4.0);
  EXPECT_DOUBLE_EQ(*noon.MedianPassedSeconds, 30.0);  // of 10, 30, 40
  EXPECT_EQ(summary.Hours[1].Key, "2026-12-16T13");
  // The record at 13:00:00.000 belongs here, although its 20 seconds of work began at 12:59:40.
  EXPECT_EQ(summary.Hours[1].Boards, 3);
  // A record whose time is not one: last, with no rate.
  EXPECT_EQ(summary.Hours[2].Key, "unknown");
  EXPECT_EQ(summary.Hours[2].Boards, 1);
  EXPECT_FALSE(summary.Hours[2].BoardsPerHour.has_value());
}

TEST(RecordSummaryTest, FiguresThatCannotBeToldAreNone) {
  // A lone interrupted record of 0 seconds leaves nothing to divide by: no finished boards for the
  // yield, no length of time for the rate and no passed board for the median.
  const RecordSummary summary = SummariseRecords({Board("2026-12-16T12:00:00.000Z", "s", "interrupted", 0)});
  const RecordGroup& g = summary.Stations.at(0);
  EXPECT_EQ(g.Boards, 0);
  EXPECT_FALSE(g.YieldPercent.has_value());
  EXPECT_FALSE(g.BoardsPerHour.has_value());
  EXPECT_FALSE(g.MedianPassedSeconds.has_value());
  const nlohmann::json doc = nlohmann::json::parse(SummaryJson(summary));
  // A figure that cannot be told is written as null, so a reader can tell it from a real 0.
  EXPECT_TRUE(doc["stations"][0]["yield_percent"].is_null());
  EXPECT_TRUE(doc["stations"][0]["boards_per_hour"].is_null());
  EXPECT_TRUE(doc["stations"][0]["median_passed_seconds"].is_null());
  EXPECT_EQ(doc["stations"][0]["interrupted"], 1);
}

TEST(RecordSummaryTest, JsonHoldsTheFigures) {
  const nlohmann::json doc = nlohmann::json::parse(SummaryJson(SummariseRecords(Shift())));
  EXPECT_EQ(doc["stations"][0]["station"], "line3-a");
  EXPECT_EQ(doc["stations"][0]["boards"], 4);
  EXPECT_DOUBLE_EQ(doc["stations"][0]["yield_percent"].get<double>(), 75.0);
  // The group's Key is written under a name that depends on the grouping: station, file_sha256 or
  // hour.
  EXPECT_EQ(doc["packages"][0]["file_sha256"], kAppSha);
  EXPECT_EQ(doc["packages"][0]["file"], "app-v5.fw");
  EXPECT_EQ(doc["hours"][1]["hour"], "2026-12-16T13");
}

// The failed and interrupted boards by their failure's kind: the known kinds
// in their order, then one a newer program wrote; a passed board counts in none.
TEST(RecordSummaryTest, FailuresAreCountedByKind) {
  std::vector<BoardRecord> records = Shift();
  const auto fails = [](BoardRecord r, const char* kind) {
    r.Failure.Kind = kind;
    return r;
  };
  records.push_back(fails(Board("2026-12-16T13:50:00.000Z", "line3-b", "failed", 1), "port_lost"));
  records.push_back(fails(Board("2026-12-16T13:51:00.000Z", "line3-b", "failed", 1), "page_attempts"));
  records.push_back(fails(Board("2026-12-16T13:52:00.000Z", "line3-b", "failed", 1), "page_attempts"));
  records.push_back(fails(Board("2026-12-16T13:53:00.000Z", "line3-b", "failed", 1), "bad_fixture"));
  const RecordSummary summary = SummariseRecords(records);
  const std::vector<std::pair<std::string, int>> expected = {{"page_attempts", 2}, {"port_lost", 1}, {"bad_fixture", 1}};
  EXPECT_EQ(summary.Failures, expected);
  const nlohmann::json doc = nlohmann::json::parse(SummaryJson(summary));
  EXPECT_EQ(doc["failures"], nlohmann::json::parse(R"({"page_attempts": 2, "port_lost": 1, "bad_fixture": 1})"));
  EXPECT_NE(SummaryTable(summary).find("By failure"), std::string::npos);
  // None failed with a cause: no table of them, an empty object.
  EXPECT_EQ(SummaryTable(SummariseRecords(Shift())).find("By failure"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(SummaryJson(SummariseRecords(Shift())))["failures"], nlohmann::json::object());

  RecordFilter byKind;
  byKind.Failure = "page_attempts";
  int kept = 0;
  for (const BoardRecord& r : records) kept += Matches(byKind, r) ? 1 : 0;
  EXPECT_EQ(kept, 2);
}

TEST(RecordFilterTest, KeepsTheRecordsAsked) {
  struct Case {
    std::string Name;
    std::string Since, Until, Station, Outcome;
    std::vector<std::size_t> Kept;  // indexes into Shift()
  };
  // An empty field sets no condition, and those that are set must hold together. In Window, record
  // 1 at exactly 12:20 is kept, while record 4 at exactly 13:00 is dropped.
  const std::vector<Case> cases = {
      {"None", "", "", "", "", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"Station", "", "", "line3-b", "", {5, 6, 7}},
      {"Outcome", "", "", "", "failed", {2, 7}},
      // Since is in, until is out.
      {"Window", "2026-12-16T12:20:00.000Z", "2026-12-16T13:00:00.000Z", "", "", {1, 2, 3, 5}},
      {"Both", "", "", "line3-a", "passed", {0, 1, 4}},
  };
  const std::vector<BoardRecord> shift = Shift();
  for (const Case& c : cases) {
    RecordFilter filter;
    filter.Since = c.Since;
    filter.Until = c.Until;
    filter.Station = c.Station;
    filter.Outcome = c.Outcome;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < shift.size(); ++i) {
      if (Matches(filter, shift[i])) kept.push_back(i);
    }
    EXPECT_EQ(kept, c.Kept) << c.Name;
  }
  BoardRecord serial = shift[0];
  serial.Serial = "VB-000123";
  RecordFilter bySerial;
  bySerial.Serial = "VB-000123";
  EXPECT_TRUE(Matches(bySerial, serial));
  // A prefix of the record's serial number must not match: the comparison is on the whole text.
  bySerial.Serial = "VB-00012";
  EXPECT_FALSE(Matches(bySerial, serial));
}

TEST(RecordFilterTest, TimesOfTheCommandLine) {
  struct Case {
    std::string Text;
    std::optional<std::string> Time;
  };
  // Parts left out become zero, and the result has the same form as the records' times, with
  // milliseconds and Z. Hour 24 and month 13 are refused, not carried over.
  const std::vector<Case> cases = {
      {"2026-12-16", "2026-12-16T00:00:00.000Z"},
      {"2026-12-16T12:03", "2026-12-16T12:03:00.000Z"},
      {"2026-12-16 12:03:04", "2026-12-16T12:03:04.000Z"},
      {"2026-12-16T12:03:04.517Z", "2026-12-16T12:03:04.517Z"},
      {"yesterday", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-16T24:00", std::nullopt},
      {"16.12.2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordTimeOf(c.Text), c.Time) << c.Text;
}

TEST(RecordTableTest, TextsThatWouldDriveTheTerminalAreShownHarmless) {
  struct Case {
    std::string Name;
    std::string Text;
    std::string Shown;
  };
  // Each harmful character becomes one U+FFFD (EF BF BD), however many bytes it took: C2 9B gives
  // one, as does E2 80 AE, while the stray bytes FF and C3 give one each. Some literals are split
  // because a \x escape would otherwise swallow a following hex digit, such as the b in LineEnd.
  const std::vector<Case> cases = {
      {"Plain", "COM100", "COM100"},
      {"Utf8", "Łódź – próba", "Łódź – próba"},
      {"Escape", "A1\x1b[2J", "A1\xEF\xBF\xBD[2J"},
      {"LineEnd", "a\r\nb", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"Delete", "a\x7f", "a\xEF\xBF\xBD"},
      {"C1", "a\xC2\x9B" "2J", "a\xEF\xBF\xBD" "2J"},
      {"BidiOverride", "fw\xE2\x80\xAE" "exe.bin", "fw\xEF\xBF\xBD" "exe.bin"},
      {"NotUtf8", "a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalText(c.Text), c.Shown) << c.Name;
}

TEST(RecordTableTest, ColumnsAlignByCharacters) {
  // łódź-1 is 6 characters but 9 bytes, so padding by bytes would shift the columns after it.
  BoardRecord first = Board("2026-12-16T12:00:10.000Z", "łódź-1", "passed", 7.25);
  first.Port = "COM100";
  first.Serial = "VB-1";
  first.Board = 12;
  BoardRecord second = Board("2026-12-16T12:00:20.000Z", "line3-b\x1b", "failed", 3);
  second.Port = "/dev/pts/3";
  // The Station column is 8 wide: line3-b plus one replacement character for the escape. An empty
  // serial shows as a dash, and 7.25 prints as 7.2 with its single decimal.
  EXPECT_EQ(RecordTable({first, second}),
            "Time                      Station   Port        Board  Outcome  Serial  Seconds  File\n"
            "2026-12-16T12:00:10.000Z  łódź-1    COM100      12     passed   VB-1    7.2      app-v5.fw\n"
            "2026-12-16T12:00:20.000Z  line3-b\xEF\xBF\xBD  /dev/pts/3  1      failed   -       3.0      app-v5.fw\n");
}

// The median a sort of every value gives: what the summary must match
// while it keeps values, not boards.
double SortedMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string HourTime(int hour, int minute) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-12-%02dT%02d:%02d:00.000Z", 16 + hour / 24, hour % 24, minute);
  return text;
}

// Many boards of many hours, the log's seconds (milliseconds) with values
// over and over: each median as a sort of all the values gives it, in time
// order (an hour's values compacted once the records are past), shuffled (a
// log edited by hand), and as two stations' logs joined one after the other
// (cat): the second's hours come back long after they were compacted.
TEST(RecordSummaryTest, MediansOfManyBoardsAreExactInAnyOrder) {
  std::mt19937 random(32);
  std::uniform_int_distribution<int> millis(18000, 18400);  // 401 values: each comes many times
  std::vector<BoardRecord> inOrder;
  std::map<std::string, std::vector<double>> byStation;
  std::map<int, std::vector<double>> byHour;
  for (int hour = 0; hour < 30; ++hour) {
    for (int i = 0; i < 301; ++i) {
      const double seconds = millis(random) / 1000.0;
      const std::string station = i % 3 == 0 ? "line3-a" : "line3-b";
      inOrder.push_back(Board(HourTime(hour, i / 6).c_str(), station.c_str(), "passed", seconds));
      byStation[station].push_back(seconds);
      byHour[hour].push_back(seconds);
    }
  }
  std::vector<BoardRecord> shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<BoardRecord> joined = inOrder;
  std::stable_partition(joined.begin(), joined.end(), [](const BoardRecord& r) { return r.Station == "line3-a"; });
  const std::vector<std::pair<const char*, const std::vector<BoardRecord>*>> orders = {
      {"in time order", &inOrder}, {"shuffled", &shuffled}, {"two logs joined", &joined}};
  for (const auto& [name, records] : orders) {
    SCOPED_TRACE(name);
    const RecordSummary summary = SummariseRecords(*records);
    ASSERT_EQ(summary.Stations.size(), 2u);
    EXPECT_EQ(*summary.Stations[0].MedianPassedSeconds, SortedMedian(byStation["line3-a"]));
    EXPECT_EQ(*summary.Stations[1].MedianPassedSeconds, SortedMedian(byStation["line3-b"]));
    ASSERT_EQ(summary.Hours.size(), 30u);
    for (int hour = 0; hour < 30; ++hour) {
      EXPECT_EQ(summary.Hours[hour].Key, HourTime(hour, 0).substr(0, 13));
      ASSERT_TRUE(summary.Hours[hour].MedianPassedSeconds.has_value()) << hour;
      EXPECT_EQ(*summary.Hours[hour].MedianPassedSeconds, SortedMedian(byHour[hour])) << hour;
      EXPECT_EQ(summary.Hours[hour].Passed, 301);
    }
  }
}

// A passed board that comes for an hour the records went past long before
// (a clock stepped back, a CSV edited by hand) counts in that hour's median
// as any other, its seconds whole milliseconds as the log writes them or
// not: 06:10, 06:20, 09:30, 06:40 give hour 06 the median of 10, 20 and 40.
TEST(RecordSummaryTest, AnHourComeBackToLongAfterKeepsItsMedian) {
  std::vector<BoardRecord> records = {
      Board(HourTime(6, 10).c_str(), "s", "passed", 10),
      Board(HourTime(6, 20).c_str(), "s", "passed", 20),
      Board(HourTime(9, 30).c_str(), "s", "passed", 30.0005),  // not whole milliseconds (a CSV edited by hand)
      Board(HourTime(6, 40).c_str(), "s", "passed", 40),
      Board(HourTime(12, 0).c_str(), "s", "passed", 5),
      Board(HourTime(6, 50).c_str(), "s", "failed", 1),  // not passed: the median stands
      Board(HourTime(9, 45).c_str(), "s", "passed", 50),
  };
  const RecordSummary summary = SummariseRecords(records);
  ASSERT_EQ(summary.Hours.size(), 3u);
  EXPECT_EQ(summary.Hours[0].Boards, 4);
  ASSERT_TRUE(summary.Hours[0].MedianPassedSeconds.has_value());
  EXPECT_EQ(*summary.Hours[0].MedianPassedSeconds, 20.0);
  ASSERT_TRUE(summary.Hours[1].MedianPassedSeconds.has_value());
  EXPECT_EQ(*summary.Hours[1].MedianPassedSeconds, (30.0005 + 50) / 2);
  EXPECT_EQ(*summary.Hours[2].MedianPassedSeconds, 5.0);
  EXPECT_EQ(*summary.Stations[0].MedianPassedSeconds, (20 + 30.0005) / 2);  // of 5, 10, 20, 30.0005, 40, 50
}

// The table a record at a time: the same text as the whole table while the
// first rows are kept; then each row as it comes, a longer cell widening
// its column from there on.
TEST(RecordTableTest, RowsComeAsTheRecordsDo) {
  std::vector<BoardRecord> records;
  for (std::size_t i = 0; i < RecordTablePrinter::kAligningRows + 2; ++i) {
    records.push_back(Board(HourTime(0, static_cast<int>(i % 60)).c_str(), "line3-a", "passed", 7));
    records.back().Port = "COM1";
  }
  records.back().Station = "line3-a-longer";
  RecordTablePrinter printer;
  std::string printed;
  for (std::size_t i = 0; i + 2 < records.size(); ++i) {
    const std::string given = printer.Add(records[i]);
    EXPECT_EQ(given.empty(), i + 1 < RecordTablePrinter::kAligningRows) << i;
    printed += given;
  }
  EXPECT_EQ(printed, RecordTable(std::vector<BoardRecord>(records.begin(), records.end() - 2)));
  EXPECT_EQ(printer.Add(records[records.size() - 2]),
            "2026-12-16T00:40:00.000Z  line3-a  COM1  1      passed   -       7.0      app-v5.fw\n");
  EXPECT_EQ(printer.Add(records.back()),
            "2026-12-16T00:41:00.000Z  line3-a-longer  COM1  1      passed   -       7.0      app-v5.fw\n");
  EXPECT_EQ(printer.Finish(), "");

  // Released early (the input may wait): the rows so far, aligned among
  // themselves, and the rest as they come.
  RecordTablePrinter early;
  EXPECT_EQ(early.Release(), "");
  EXPECT_EQ(early.Add(records[0]), "");
  EXPECT_EQ(early.Release(), RecordTable({records[0]}));
  const std::string alone = RecordTable({records[1]});
  EXPECT_EQ(early.Add(records[1]), alone.substr(alone.find('\n') + 1));
}

}  // namespace
}  // namespace vireo::records
