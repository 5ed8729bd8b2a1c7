#pragma once

// The line as its shared database has it: every station that ran in a span
// of time (a shift, a day), its live state as it reports it
// (vireo_station_life), its counts, boards per hour and failures by cause
// from its records, and a board's records found by serial number or record
// id. Each chart is one query bounded to the span by the records' time
// index, so a line's years of older records cost nothing here.
// No HTTP and no console: `vireo-boot line` serves this.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/BoardLog.h"

namespace vireo::records {

class RecordDatabase;

// ISO 8601 UTC ("2027-01-03T06:00:00.000Z"); the records Since <= time < Until.
struct LineSpan {
  std::string Since, Until;
  // How the span was chosen, only said again in the JSON: "06:00,14:00,22:00",
  // "day", or empty (--since/--until).
  std::string Shifts;
};

struct LinePort {
  std::string Name;
  std::string State;  // as the station's live report says it; empty when it did not
  int Passed = 0, Failed = 0, Interrupted = 0;
};

struct LineHour {
  std::string Hour;  // the hour's start, ISO UTC
  int Passed = 0, Failed = 0, Interrupted = 0;
};

// Cause words as the station page's "failures": for page_attempts the
// attempt kind seen most ("checksum", "no_answer", "damaged", "unknown"),
// else the failure's kind.
struct LineCause {
  std::string Cause;
  int Count = 0;
};

struct LineStation {
  std::string Station, MachineId;
  // "running", "ended", "not_reporting" (its last report older than 30 s and
  // it did not end), "too_old" (records in the span but no report of its
  // life: a vireo-boot from before the line view).
  std::string State;
  std::string LastSeen, Started;  // ISO UTC, empty when none
  std::string Command, File, Sha256, SignerKeyId, SignerComment, Operator, ToolVersion;
  int Passed = 0, Failed = 0, Interrupted = 0;  // of the span, from the records
  std::optional<double> BoardsPerHour;
  std::string LastProblem;          // ISO UTC of its newest failure in the span; empty when none
  std::vector<LinePort> Ports;      // from the live report (state) and the records (counts)
  std::vector<LineHour> Hours;      // boards per hour through the span
  std::vector<LineCause> Failures;  // this station's failures by cause, most first
};

struct LineView {
  LineSpan Span;
  std::string Time;                  // the database's clock when read, ISO UTC
  std::vector<LineStation> Stations; // newest problems first
  std::vector<LineCause> Failures;   // the line's, most first
  long long Records = 0;             // records in the span
};

// Reads the line as the database has it for `span`: one query per chart,
// each bounded to the span. Throws DatabaseError.
LineView ReadLineView(RecordDatabase& db, const LineSpan& span);

// A lookup's most rows: a serial number written on every board by mistake
// (a fixed --serial-file value) would otherwise bring the whole table.
inline constexpr std::size_t kLookupRows = 500;

// Every record of a board, each try oldest first: by its serial number as
// written (the first `most` and one more, which tells the answer was cut),
// or by its record id. Throw DatabaseError.
std::vector<BoardRecord> RecordsOfSerial(RecordDatabase& db, const std::string& serial,
                                         std::size_t most = kLookupRows);
std::vector<BoardRecord> RecordsOfId(RecordDatabase& db, const std::string& recordId);

// The cause a failed board is counted under, as the station page counts
// it: for page_attempts the attempt kind seen most in `attempts` (the
// record's failure_attempts, "checksum no_answer checksum"; "unknown:NNN"
// counts as "unknown"; on a tie, the last attempt's kind when it is among
// the most), else the failure's kind; "unknown" when the record names none.
std::string FailureCause(const std::string& kind, const std::string& attempts);

// The /status document of `vireo-boot line` (without a line end).
std::string LineViewJson(const LineView& view);
// {"records": [...], "cut": false}, each record as the board log's JSON
// line writes it, at most `most` of them ("cut": true when there were more),
// each failed one with its "cause" as FailureCause counts it.
std::string LineRecordsJson(const std::vector<BoardRecord>& records, std::size_t most = kLookupRows);

// --- A station's report of its life (vireo_station_life), one row a run ---
struct LifePort {
  std::string Name;
  std::string State;  // the port's state as the station's view says it ("waiting", "upgrading", ...)
  int Passed = 0, Failed = 0, Interrupted = 0;  // of the shift
};

struct StationLife {
  std::string RunId;  // the run's own id (a UUID): the row's key
  std::string Station, MachineId, Host;
  std::string Command, File, Sha256, SignerKeyId, SignerComment, Operator, ToolVersion;
  std::vector<LifePort> Ports;
  int Passed = 0, Failed = 0, Interrupted = 0;  // of the shift
  std::string ShiftStart;  // ISO UTC; empty when none
  std::string Started;     // ISO UTC: when the run started, by the station's clock
  bool Ended = false;      // the run has ended: its last report
};

// The ports of a report as vireo_station_life keeps them: a JSON array
// [{"name", "state", "passed", "failed", "interrupted"}], at most `limit`
// bytes (the last ports left out when more would not fit); and read back
// (nothing from a text that is not such an array).
std::string LifePortsJson(const std::vector<LifePort>& ports, std::size_t limit = 8000);
std::vector<LifePort> LifePortsOfJson(const std::string& text);

// What RecordDatabase::ReadLineRows reads of a span, for ReadLineView.
struct LifeRow {
  StationLife Life;
  std::string LastSeen;          // ISO UTC, the database's clock
  std::optional<double> SecondsSinceSeen;  // by the database's clock; none when last_seen cannot be read
};
struct LineCountRow {  // the records of one station, port and outcome
  std::string Station, Port, Outcome, ToolVersion;
  long long Count = 0;
  std::string First, Last;  // the group's oldest and newest record's time
};
struct LineHourRow {  // the records of one station, hour and outcome
  std::string Station, Hour, Outcome;
  long long Count = 0;
};
struct LineFailureRow {  // the failed records of one station, kind and attempts
  std::string Station, Kind, Attempts;
  long long Count = 0;
};
struct LineRows {
  std::string Now;  // ISO UTC, the database's clock
  std::vector<LifeRow> Life;
  std::vector<LineCountRow> Counts;
  std::vector<LineHourRow> Hours;
  std::vector<LineFailureRow> Failures;
};

}  // namespace vireo::records
