#include "records/RecordReport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "base/TextEncoding.h"
#include "records/RecordFilter.h"

namespace vireo::records {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point of a well-formed UTF-8 sequence.
char32_t CodePointOf(std::string_view sequence) {
  // The sequence must not be empty. The mask strips the length bits from the lead byte, then each
  // further byte adds six bits: E2 80 AE gives 2, then 0x80, then 0x202E.
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  char32_t point = lead & (0xFF >> (sequence.size() + 1));
  for (std::size_t i = 1; i < sequence.size(); ++i) point = (point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return point;
}

// Control characters could move the cursor or break a row, and the bidirectional marks could
// reorder what is shown around them.
bool ShownAsReplacement(char32_t point) {
  return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

// Characters a terminal shows of UTF-8 text (one a code point; the
// records' texts are names, paths and log lines, not wide scripts).
std::size_t ShownWidth(std::string_view utf8) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter has
  // width 1.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Rows of cells as aligned columns, two blanks apart, the last column
// unpadded.
std::string AlignedRows(const std::vector<std::vector<std::string>>& rows, std::vector<std::size_t>& widths) {
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], ShownWidth(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - ShownWidth(row[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string AlignedRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  return AlignedRows(rows, widths);
}

std::string FixedText(double value, int decimals) {
  // A very large value is cut to 63 characters instead of overrunning the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string OptionalText(const std::optional<double>& value, int decimals, const char* unit = "") {
  return value ? FixedText(*value, decimals) + unit : std::string("-");
}

// Milliseconds since 1970 of a record's time; none when it is not one.
// Whether `time` is a record's time in the one form the log writes
// ("2026-12-16T12:03:04.517Z"), its fields in their ranges.
bool IsFullRecordTime(std::string_view time) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (time.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kShape[i] == 'd' ? !digit : time[i] != kShape[i]) return false;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (time[i] - '0');
    return value;
  };
  const int month = number(5, 2);
  const int day = number(8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(11, 2) <= 23 && number(14, 2) <= 59 &&
         number(17, 2) <= 60;
}

std::optional<std::int64_t> MillisecondsOfRecordTime(const std::string& time) {
  // The log's own form, read in place: the summary reads every record's.
  if (IsFullRecordTime(time)) {
    const auto number = [&](std::size_t at, std::size_t n) {
      int value = 0;
      for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (time[i] - '0');
      return value;
    };
    using namespace std::chrono;
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    if (!date.ok()) return std::nullopt;
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    return ((days * 24 + number(11, 2)) * 60 + number(14, 2)) * 60000LL + number(17, 2) * 1000LL + number(20, 3);
  }
  const std::optional<std::string> full = RecordTimeOf(time);
  if (!full) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(full->substr(at, n)); };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return ((days * 24 + number(11, 2)) * 60 + number(14, 2)) * 60000LL + number(17, 2) * 1000LL + number(20, 3);
}

}  // namespace

// The tallies of RecordSummariser (which holds them: a named namespace).
namespace tally {

// The passed boards' seconds of a group: each value once, with how many
// boards took it, in order; values come into a short list first and are
// sorted into the counted ones a list at a time (the list as long as the
// counted ones, so each value is moved a few times at most). The memory is
// that of the distinct values, not of the boards.
class SecondsCounts {
 public:
  void Add(double value) {
    Unpack();
    pending_.push_back(value == 0 ? 0.0 : value);  // -0 is 0
    ++count_;
    if (pending_.size() >= std::max<std::size_t>(kShortest, counted_.size())) Fold();
  }

  // The median (of the two middle ones, their mean); none without a value.
  std::optional<double> Median() {
    Fold();
    if (count_ == 0) return std::nullopt;
    const std::size_t high = count_ / 2;
    const std::size_t low = count_ % 2 == 1 ? high : high - 1;
    std::optional<double> lowValue;
    std::optional<double> median;
    std::size_t seen = 0;
    EachValue([&](double value, std::uint32_t count) {
      seen += count;
      if (!lowValue && seen > low) lowValue = value;
      if (seen > high) median = (*lowValue + value) / 2;
      return !median;
    });
    return median ? median : lowValue;
  }

  // The values folded in and the memory of the short list given back: a
  // group the records have gone past keeps only its distinct values, packed
  // when they are whole milliseconds as the log writes them (each as its
  // step from the one before and its count, a few bytes, not sixteen).
  void Compact() {
    Fold();
    std::vector<double>().swap(pending_);
    const bool milliseconds = std::all_of(counted_.begin(), counted_.end(), [](const auto& c) {
      return c.first >= 0 && c.first < 1e12 && std::round(c.first * 1000) / 1000.0 == c.first;
    });
    if (!milliseconds || counted_.empty()) {
      counted_.shrink_to_fit();
      return;
    }
    std::vector<std::uint8_t> packed;
    std::uint64_t before = 0;
    for (const auto& [value, count] : counted_) {
      const auto ms = static_cast<std::uint64_t>(std::round(value * 1000));
      PutNumber(packed, ms - before);
      PutNumber(packed, count);
      before = ms;
    }
    packed.shrink_to_fit();
    packed_.swap(packed);
    std::vector<std::pair<double, std::uint32_t>>().swap(counted_);
  }

 private:
  static constexpr std::size_t kShortest = 256;

  void Fold() {
    if (pending_.empty()) return;
    std::sort(pending_.begin(), pending_.end());
    std::vector<std::pair<double, std::uint32_t>> merged;
    merged.reserve(counted_.size() + pending_.size());
    auto c = counted_.begin();
    for (std::size_t p = 0; p < pending_.size();) {
      const double value = pending_[p];
      while (c != counted_.end() && c->first < value) merged.push_back(*c++);
      std::uint32_t count = 0;
      if (c != counted_.end() && c->first == value) count = (c++)->second;
      while (p < pending_.size() && pending_[p] == value) ++count, ++p;
      merged.emplace_back(value, count);
    }
    merged.insert(merged.end(), c, counted_.end());
    counted_.swap(merged);
    pending_.clear();
  }

  static void PutNumber(std::vector<std::uint8_t>& into, std::uint64_t number) {
    for (; number >= 0x80; number >>= 7) into.push_back(static_cast<std::uint8_t>(number | 0x80));
    into.push_back(static_cast<std::uint8_t>(number));
  }

  static std::uint64_t TakeNumber(const std::vector<std::uint8_t>& from, std::size_t& at) {
    std::uint64_t number = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t byte = from[at++];
      number |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return number;
    }
  }

  // Each distinct value and its count, in order, until `each` says false;
  // counted_ or packed_ (one of them holds the values, pending_ is empty).
  template <typename Each>
  void EachValue(Each each) const {
    if (packed_.empty()) {
      for (const auto& [value, count] : counted_) {
        if (!each(value, count)) return;
      }
      return;
    }
    std::uint64_t ms = 0;
    for (std::size_t at = 0; at < packed_.size();) {
      ms += TakeNumber(packed_, at);
      const auto count = static_cast<std::uint32_t>(TakeNumber(packed_, at));
      if (!each(static_cast<double>(ms) / 1000.0, count)) return;
    }
  }

  // A packed group's values as counted ones again (a record came for it).
  void Unpack() {
    if (packed_.empty()) return;
    EachValue([this](double value, std::uint32_t count) {
      counted_.emplace_back(value, count);
      return true;
    });
    std::vector<std::uint8_t>().swap(packed_);
  }

  std::vector<double> pending_;
  std::vector<std::pair<double, std::uint32_t>> counted_;
  std::vector<std::uint8_t> packed_;
  std::size_t count_ = 0;
};

// A group's records as they are added, and its figures at the end.
struct GroupTally {
  RecordGroup Group;
  SecondsCounts PassedSeconds;
  std::optional<std::int64_t> FirstStartMs;
  std::optional<std::int64_t> LastEndMs;
  std::string FirstTime;

  void Add(const BoardRecord& record, const std::optional<std::int64_t>& endMs) {
    if (record.Outcome == "passed") {
      ++Group.Passed;
      PassedSeconds.Add(record.Seconds);
    } else if (record.Outcome == "interrupted") {
      ++Group.Interrupted;
    } else {
      ++Group.Failed;
    }
    if (FirstTime.empty() || record.Time < FirstTime) FirstTime = record.Time;
    if (endMs) {
      // A hand-edited log may say anything; a board takes no more than a day.
      const double seconds = std::clamp(record.Seconds, 0.0, 86400.0);
      const std::int64_t start = *endMs - static_cast<std::int64_t>(seconds * 1000.0);
      FirstStartMs = FirstStartMs ? std::min(*FirstStartMs, start) : start;
      LastEndMs = LastEndMs ? std::max(*LastEndMs, *endMs) : *endMs;
    }
  }

  RecordGroup Finish(bool hour) {
    GroupCounts counts{Group.Key, Group.File, Group.Passed, Group.Failed, Group.Interrupted, FirstStartMs, LastEndMs,
                       PassedSeconds.Median()};
    return GroupOfCounts(counts, hour);
  }
};

}  // namespace tally

namespace {

using tally::GroupTally;

std::vector<std::string> GroupCells(const std::string& name, const RecordGroup& g) {
  return {TerminalText(name),
          std::to_string(g.Boards),
          std::to_string(g.Passed),
          std::to_string(g.Failed),
          std::to_string(g.Interrupted),
          OptionalText(g.YieldPercent, 1, "%"),
          OptionalText(g.BoardsPerHour, 1),
          OptionalText(g.MedianPassedSeconds, 1)};
}

std::string GroupTable(const char* title, const char* keyName, const std::vector<RecordGroup>& groups,
                       bool package) {
  // These titles must stay in the order of GroupCells' cells.
  std::vector<std::vector<std::string>> rows{
      {keyName, "Boards", "Passed", "Failed", "Interrupted", "Yield", "Boards/h", "Median s"}};
  for (const RecordGroup& g : groups) {
    std::string name = g.Key;
    if (package) name = g.File + (g.Key.empty() ? " (not read)" : " (" + g.Key.substr(0, 12) + ")");
    rows.push_back(GroupCells(name, g));
  }
  return std::string(title) + "\n" + AlignedRows(rows);
}

nlohmann::json OrNullJson(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json GroupJson(const char* keyName, const RecordGroup& g) {
  nlohmann::json object;
  object[keyName] = g.Key;
  object["boards"] = g.Boards;
  object["passed"] = g.Passed;
  object["failed"] = g.Failed;
  object["interrupted"] = g.Interrupted;
  object["yield_percent"] = OrNullJson(g.YieldPercent);
  object["boards_per_hour"] = OrNullJson(g.BoardsPerHour);
  object["median_passed_seconds"] = OrNullJson(g.MedianPassedSeconds);
  return object;
}

}  // namespace

RecordGroup GroupOfCounts(const GroupCounts& counts, bool hour) {
  RecordGroup g;
  g.Key = counts.Key;
  g.File = counts.File;
  g.Passed = counts.Passed;
  g.Failed = counts.Failed;
  g.Interrupted = counts.Interrupted;
  g.Boards = g.Passed + g.Failed;
  if (g.Boards > 0) g.YieldPercent = 100.0 * g.Passed / g.Boards;
  if (hour) {
    g.BoardsPerHour = g.Boards;
  } else if (counts.FirstStartMs && counts.LastEndMs && *counts.LastEndMs > *counts.FirstStartMs) {
    g.BoardsPerHour = g.Boards * 3600000.0 / static_cast<double>(*counts.LastEndMs - *counts.FirstStartMs);
  }
  g.MedianPassedSeconds = counts.MedianPassedSeconds;
  return g;
}

std::optional<std::int64_t> RecordTimeMilliseconds(const std::string& time) { return MillisecondsOfRecordTime(time); }

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Only a guess from the lead byte; a stray continuation byte gets 2 here and is turned down by
    // the validity check.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view sequence = text.substr(i, length);
    if (sequence.size() == length && IsValidUtf8(sequence)) {
      if (ShownAsReplacement(CodePointOf(sequence))) {
        out += kReplacement;
      } else {
        out += sequence;
      }
      i += length;
    } else {
      out += kReplacement;
      // Moving on by one byte keeps good text after a broken sequence: E2 followed by "A" gives
      // U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

namespace {

std::vector<std::string> RecordCells(const BoardRecord& r) {
  return {TerminalText(r.Time), TerminalText(r.Station), TerminalText(r.Port), std::to_string(r.Board),
          TerminalText(r.Outcome), r.Serial.empty() ? std::string("-") : TerminalText(r.Serial),
          FixedText(r.Seconds, 1), TerminalText(r.File)};
}

const std::vector<std::string>& RecordTableHeader() {
  static const std::vector<std::string> header{"Time", "Station", "Port", "Board", "Outcome", "Serial", "Seconds", "File"};
  return header;
}

}  // namespace

std::string RecordTable(const std::vector<BoardRecord>& records) {
  std::vector<std::vector<std::string>> rows{RecordTableHeader()};
  for (const BoardRecord& r : records) rows.push_back(RecordCells(r));
  return AlignedRows(rows);
}

std::string RecordTablePrinter::Add(const BoardRecord& record) {
  kept_.push_back(RecordCells(record));
  if (!released_ && kept_.size() < kAligningRows) return {};
  return Release();
}

std::string RecordTablePrinter::Release() {
  if (kept_.empty()) return {};
  if (!released_) kept_.insert(kept_.begin(), RecordTableHeader());
  released_ = true;
  const std::string text = AlignedRows(kept_, widths_);
  kept_.clear();
  return text;
}

std::string RecordJsonLines(const std::vector<BoardRecord>& records) {
  std::string out;
  for (const BoardRecord& r : records) out += BoardRecordJsonLine(r);
  return out;
}

std::string RecordCsv(const std::vector<BoardRecord>& records) {
  // The header is there even when there are no records.
  std::string out = BoardRecordCsvHeader();
  for (const BoardRecord& r : records) out += BoardRecordCsvLine(r);
  return out;
}

struct RecordSummariser::Tallies {
  std::map<std::string, GroupTally> Stations;
  std::map<std::string, GroupTally> Packages;  // by SHA-256, or "\n" and the name when there is none
  std::map<std::string, GroupTally> Hours;
  // The hours not yet compacted, by their number since 1970.
  std::map<std::int64_t, GroupTally*> OpenHours;
  std::optional<std::int64_t> NewestHour;
  std::map<std::string, int> Failures;
};

// The hours after an hour before its seconds are compacted (records a few
// seconds out of order, ports of one station that end together, come to it
// still as they come to an hour being written).
constexpr std::int64_t kHoursOpen = 2;

RecordSummariser::RecordSummariser() : tallies_(std::make_unique<Tallies>()) {}
RecordSummariser::~RecordSummariser() = default;

void RecordSummariser::Add(const BoardRecord& r) {
  ++records_;
  Tallies& t = *tallies_;
  const std::optional<std::int64_t> endMs = MillisecondsOfRecordTime(r.Time);
  if (r.Failure.Failed()) ++t.Failures[r.Failure.Kind];
  GroupTally& station = t.Stations[r.Station];
  if (station.Group.Key.empty()) station.Group.Key = r.Station;
  station.Add(r, endMs);

  GroupTally& package = t.Packages[r.FileSha256.empty() ? "\n" + r.File : r.FileSha256];
  if (package.FirstTime.empty() || r.Time < package.FirstTime) package.Group.File = r.File;
  package.Group.Key = r.FileSha256;
  package.Add(r, endMs);

  const std::string hourKey = !endMs                    ? std::string("unknown")
                              : IsFullRecordTime(r.Time) ? r.Time.substr(0, 13)
                                                         : RecordTimeOf(r.Time)->substr(0, 13);
  const auto [at, added] = t.Hours.try_emplace(hourKey);
  GroupTally& hour = at->second;
  if (added) hour.Group.Key = hourKey;
  hour.Add(r, endMs);
  if (endMs) {
    const std::int64_t number = *endMs / 3600000 - (*endMs % 3600000 < 0 ? 1 : 0);
    // An hour come back to after it was compacted (a log not in time
    // order) is open again, until the records reach a newer hour; its
    // values were kept, its median stays exact.
    t.OpenHours.emplace(number, &hour);
    if (t.NewestHour && number <= *t.NewestHour) return;
    t.NewestHour = number;
    // The hours the records have gone past: their distinct values only.
    while (t.OpenHours.begin()->first < number - kHoursOpen) {
      t.OpenHours.begin()->second->PassedSeconds.Compact();
      t.OpenHours.erase(t.OpenHours.begin());
    }
  }
}

RecordSummary RecordSummariser::Finish() {
  Tallies& t = *tallies_;
  RecordSummary summary;
  for (auto& [name, tally] : t.Stations) summary.Stations.push_back(tally.Finish(false));
  std::vector<GroupTally*> byFirstTime;
  for (auto& [key, tally] : t.Packages) byFirstTime.push_back(&tally);
  std::stable_sort(byFirstTime.begin(), byFirstTime.end(),
                   [](const GroupTally* a, const GroupTally* b) { return a->FirstTime < b->FirstTime; });
  for (GroupTally* tally : byFirstTime) summary.Packages.push_back(tally->Finish(false));
  // "unknown" sorts after every digit: its hour comes last.
  for (auto& [hour, tally] : t.Hours) summary.Hours.push_back(tally.Finish(hour != "unknown"));
  // The known kinds in their order, then any other a record names.
  std::map<std::string, int> failures = t.Failures;
  for (std::string_view kind : kFailureKinds) {
    const auto it = failures.find(std::string(kind));
    if (it == failures.end()) continue;
    summary.Failures.emplace_back(it->first, it->second);
    failures.erase(it);
  }
  for (const auto& [kind, count] : failures) summary.Failures.emplace_back(kind, count);
  return summary;
}

RecordSummary SummariseRecords(const std::vector<BoardRecord>& records) {
  RecordSummariser summariser;
  for (const BoardRecord& r : records) summariser.Add(r);
  return summariser.Finish();
}

std::string SummaryTable(const RecordSummary& summary) {
  std::string table = GroupTable("By station", "Station", summary.Stations, false) + "\n" +
                      GroupTable("By package", "Package", summary.Packages, true) + "\n" +
                      GroupTable("By hour (UTC)", "Hour", summary.Hours, false);
  if (summary.Failures.empty()) return table;
  std::vector<std::vector<std::string>> rows{{"Failure", "Boards"}};
  for (const auto& [kind, count] : summary.Failures) rows.push_back({TerminalText(kind), std::to_string(count)});
  return table + "\nBy failure\n" + AlignedRows(rows);
}

std::string SummaryJson(const RecordSummary& summary) {
  nlohmann::json doc;
  doc["stations"] = nlohmann::json::array();
  for (const RecordGroup& g : summary.Stations) doc["stations"].push_back(GroupJson("station", g));
  doc["packages"] = nlohmann::json::array();
  for (const RecordGroup& g : summary.Packages) {
    nlohmann::json object = GroupJson("file_sha256", g);
    object["file"] = g.File;
    doc["packages"].push_back(std::move(object));
  }
  doc["hours"] = nlohmann::json::array();
  for (const RecordGroup& g : summary.Hours) doc["hours"].push_back(GroupJson("hour", g));
  doc["failures"] = nlohmann::json::object();
  for (const auto& [kind, count] : summary.Failures) doc["failures"][kind] = count;
  // Texts of a CSV file that a hand edited may be anything: shown as U+FFFD
  // rather than refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vireo::records
