#pragma once

// What `vireo-boot records` prints of board records: a table for a person at
// a terminal, the board log's own formats for programs, and a summary of a
// shift or a line (per station, per package, per hour).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/BoardLog.h"

namespace vireo::records {

// A table, a header line and one line a record: time, station, port, board,
// outcome, serial, seconds, file; columns aligned. Every text is shown
// through TerminalText, so that no record (an adapter's serial string comes
// from the board under test) drives the terminal.
std::string RecordTable(const std::vector<BoardRecord>& records);

// The table of RecordTable a record at a time, for records read as they
// come: the first rows are kept until there are enough of them to set the
// columns' widths (or until the input may wait, Release), then each row is
// given as it comes, a column widened when a longer cell comes.
class RecordTablePrinter {
 public:
  // The rows kept before the first is given.
  static constexpr std::size_t kAligningRows = 100;
  // What to print now for `record` (empty while rows are kept).
  std::string Add(const BoardRecord& record);
  // The rows kept, to print now (the input may wait); rows come as they
  // come from then on.
  std::string Release();
  // What is left to print at the end (the header too, when records came).
  std::string Finish() { return Release(); }

 private:
  std::vector<std::vector<std::string>> kept_;
  std::vector<std::size_t> widths_;
  bool released_ = false;
};

// JSON lines, each exactly the board log's line (BoardRecordJsonLine): what
// is printed reads back as a board log, and a reader takes each record as it
// comes, with no array to close.
std::string RecordJsonLines(const std::vector<BoardRecord>& records);

// The board log's CSV: its header line, then one line a record, with the
// log's neutralised cells (a leading "=" gets a "'") and CR LF.
std::string RecordCsv(const std::vector<BoardRecord>& records);

// `text` safe to show on a terminal: control characters (C0, DEL, C1),
// the characters that reorder a line's display (U+202A to U+202E, U+2066 to
// U+2069) and bytes that are not UTF-8 become U+FFFD.
std::string TerminalText(std::string_view text);

// The boards of one group of records.
//   Boards        passed and failed; a board that was interrupted (the
//                 operator stopped the run) says nothing about the line and
//                 is counted apart, in Interrupted
//   YieldPercent  100 * Passed / Boards; none without boards
//   BoardsPerHour a station's or a package's: Boards over the group's time,
//                 from the start of its first board (the record's time less
//                 its seconds) to the time of its last record, in hours;
//                 none when that time is not above 0. An hour's: its Boards
//                 (the hour is its time)
//   MedianPassedSeconds  the median of the passed boards' seconds (of the
//                 two middle ones, their mean); none without a passed board
struct RecordGroup {
  std::string Key;   // the station; the package's SHA-256; the hour in UTC, "2026-12-16T12"
  std::string File;  // a package's: the file's name as its first record gives it
  int Boards = 0;
  int Passed = 0;
  int Failed = 0;
  int Interrupted = 0;
  std::optional<double> YieldPercent;
  std::optional<double> BoardsPerHour;
  std::optional<double> MedianPassedSeconds;
};

// A package is its file's SHA-256 (the same bytes under two names are one
// package); a record without one (the file could not be read) makes its own
// group of its file's name, its Key empty. A record whose time is not one
// falls in the hour "unknown", last.
struct RecordSummary {
  std::vector<RecordGroup> Stations;  // by name
  std::vector<RecordGroup> Packages;  // by their first record's time
  std::vector<RecordGroup> Hours;     // by hour
  // The failed and interrupted boards by their failure's kind (its name, as
  // the record has it), in the kinds' order; a kind no board had is left out.
  std::vector<std::pair<std::string, int>> Failures;
};

RecordSummary SummariseRecords(const std::vector<BoardRecord>& records);

// The summary of records as they come, in the memory of the groups (not of
// the records): a group keeps its counts, and for its median the passed
// boards' seconds as distinct values with a count each (the log writes
// seconds to the millisecond: a group's values are bounded however many
// boards it did). Every median is exact whatever the records' order; an
// hour the records have gone two hours past keeps its distinct values only
// (no list of values still to be sorted in), until a record comes for it
// again.
class RecordSummariser {
 public:
  RecordSummariser();
  ~RecordSummariser();
  RecordSummariser(const RecordSummariser&) = delete;
  RecordSummariser& operator=(const RecordSummariser&) = delete;

  void Add(const BoardRecord& record);
  std::size_t Records() const { return records_; }
  RecordSummary Finish();

 private:
  struct Tallies;
  std::unique_ptr<Tallies> tallies_;
  std::size_t records_ = 0;
};

// A group's figures from its counts, its span and its median, by
// SummariseRecords' rules (for a summary worked out elsewhere: the
// database's).
struct GroupCounts {
  std::string Key;
  std::string File;
  int Passed = 0;
  int Failed = 0;  // not passed, not interrupted
  int Interrupted = 0;
  std::optional<std::int64_t> FirstStartMs;  // the start of its first board
  std::optional<std::int64_t> LastEndMs;     // the time of its last record
  std::optional<double> MedianPassedSeconds;
};
RecordGroup GroupOfCounts(const GroupCounts& counts, bool hour);

// Milliseconds since 1970 (UTC) of a record's time (RecordTimeOf's forms);
// none when it is not one.
std::optional<std::int64_t> RecordTimeMilliseconds(const std::string& time);

// The summary as three tables (by station, by package, by hour) and, when a
// board failed with a cause, a fourth (by failure), and as one JSON document:
// {"stations": [...], "packages": [...], "hours": [...], "failures":
// {"page_attempts": 2, ...}}, each group an object of its figures, a missing
// figure null.
std::string SummaryTable(const RecordSummary& summary);
std::string SummaryJson(const RecordSummary& summary);

}  // namespace vireo::records
