/*
 * Turns a shared database's rows about a production line into one view of its stations, and that
 * view into JSON. ReadLineView fetches the rows of a span once, then merges them under the
 * station's name: live reports first, then record counts, hours and failures, because a station's
 * state depends on whether a report came before its counts. LineViewJson writes the result out,
 * while the two lookups hand their records to LineRecordsJson, with FailureCause naming failures
 * alike on both paths. The last two functions convert a station's port list to bounded JSON text
 * and back.
 */
#include "records/LineView.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/BoardFailure.h"
#include "base/TextEncoding.h"
#include "records/RecordDatabase.h"

namespace vireo::records {

namespace {

// A report whose last word is older than this is of a station that stopped
// reporting (killed, its PC off, its link to the database gone): a station
// reports every 5 s.
constexpr double kNotReportingSeconds = 30;

// Fewer boards than this, or a stretch shorter than this, says nothing of a
// station's rate.
constexpr long long kRateBoards = 2;
constexpr double kRateSeconds = 60;

nlohmann::json Text(const std::string& text) { return WithBadBytesReplaced(text); }
// An empty string becomes JSON null, so a reader of the document can tell "nothing known" from a
// value.
nlohmann::json TextOrNull(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : Text(text); }

// Gives 0 when either time cannot be read. ReadLineView takes that as a stretch too short for a
// rate, so a bad time leaves the rate unset.
double SecondsBetween(const std::string& earlier, const std::string& later) {
  // Both ISO UTC of one form: "2027-01-03T06:12:44.120Z".
  const auto milliseconds = [](const std::string& iso) -> std::optional<long long> {
    if (iso.size() < 19) return std::nullopt;
    try {
      const int year = std::stoi(iso.substr(0, 4)), month = std::stoi(iso.substr(5, 2)), day = std::stoi(iso.substr(8, 2));
      // The year is counted from March, which puts the leap day at its end: January and February
      // belong to the year before. For 2027-01-03, y is 2026, era 5, yoe 26 and doy 308, giving
      // day 20821 since 1970-01-01.
      const int y = year - (month <= 2 ? 1 : 0);
      const int era = (y >= 0 ? y : y - 399) / 400;
      const int yoe = y - era * 400;
      const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
      const long long days = static_cast<long long>(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
      const long long ms = iso.size() >= 23 && iso[19] == '.' ? std::stoi(iso.substr(20, 3)) : 0;
      return ((days * 24 + std::stoi(iso.substr(11, 2))) * 60 + std::stoi(iso.substr(14, 2))) * 60000LL +
             std::stoi(iso.substr(17, 2)) * 1000LL + ms;
    } catch (const std::exception&) {
      // std::stoi throws on text that is no number; that ends here as "no time" and does not reach
      // the caller.
      return std::nullopt;
    }
  };
  const std::optional<long long> a = milliseconds(earlier), b = milliseconds(later);
  if (!a || !b) return 0;
  return static_cast<double>(*b - *a) / 1000.0;
}

// Adds a row's count to the counter its outcome names. Another outcome adds to none of the three,
// though ReadLineView still counts it in view.Records.
void Count(int& passed, int& failed, int& interrupted, const std::string& outcome, long long count) {
  // Cut to 1 << 30 before the cast, since a long long beyond int's range would not survive the
  // narrowing.
  const int n = static_cast<int>(std::min<long long>(count, 1 << 30));
  if (outcome == "passed") passed += n;
  else if (outcome == "failed") failed += n;
  else if (outcome == "interrupted") interrupted += n;
}

// Causes, most first, then by name.
std::vector<LineCause> Ranked(const std::map<std::string, int>& counts) {
  std::vector<LineCause> causes;
  for (const auto& [cause, count] : counts) causes.push_back({cause, count});
  // The map hands the causes over by name, and a stable sort keeps that order among equals:
  // checksum 2, damaged 5, no_answer 2 becomes damaged, checksum, no_answer.
  std::stable_sort(causes.begin(), causes.end(), [](const LineCause& a, const LineCause& b) { return a.Count > b.Count; });
  return causes;
}

nlohmann::json CausesJson(const std::vector<LineCause>& causes) {
  nlohmann::json list = nlohmann::json::array();
  for (const LineCause& c : causes) list.push_back({{"cause", Text(c.Cause)}, {"count", c.Count}});
  return list;
}

}  // namespace

std::string FailureCause(const std::string& kind, const std::string& attempts) {
  // Without a kind the attempts are not looked at, even when there are some.
  if (kind.empty()) return "unknown";
  // The station's own rule, so that the line counts a failure under the
  // cause its station's page shows.
  BoardFailure failure;
  failure.Kind = kind;
  failure.Attempts = AttemptsOfText(attempts);
  // The qualified name reaches the outer namespace's function, which takes a BoardFailure; this
  // one takes the two texts as the database keeps them.
  return vireo::FailureCause(failure);
}

LineView ReadLineView(RecordDatabase& db, const LineSpan& span) {
  const LineRows rows = db.ReadLineRows(span.Since, span.Until);
  LineView view;
  view.Span = span;
  view.Time = rows.Now;

  std::map<std::string, LineStation> stations;
  // Finds or makes the station's entry, so a station that appears in just one of the row sets
  // still gets into the view. References into a std::map stay valid as others are added.
  const auto station = [&](const std::string& name) -> LineStation& {
    LineStation& s = stations[name];
    s.Station = name;
    return s;
  };
  // Each station's newest report (rows come oldest first): a station
  // started again in the span shows its latest run.
  std::map<std::string, const LifeRow*> newest;
  // A later row overwrites an earlier one of the same station, which is why the rows' order
  // matters. The pointers lead into `rows`, which outlives them.
  for (const LifeRow& row : rows.Life) newest[row.Life.Station] = &row;
  for (const auto& [name, row] : newest) {
    LineStation& s = station(name);
    const StationLife& l = row->Life;
    s.MachineId = l.MachineId;
    // A report whose time cannot be read, or stamped later than the
    // database's now (its own clock stamps it: 'infinity', a hand's edit),
    // says nothing of the station now.
    const std::optional<double> since = row->SecondsSinceSeen;
    const bool reporting = since && *since <= kNotReportingSeconds && *since >= -kNotReportingSeconds;
    // Ended is asked first: a run that ended two hours ago is "ended", not "not_reporting".
    // Otherwise 12 s since the last report is "running", while 31 s, or a stamp 45 s ahead, is
    // "not_reporting".
    s.State = l.Ended ? "ended" : reporting ? "running" : "not_reporting";
    s.LastSeen = row->LastSeen;
    s.Started = l.Started;
    s.Command = l.Command, s.File = l.File, s.Sha256 = l.Sha256;
    s.SignerKeyId = l.SignerKeyId, s.SignerComment = l.SignerComment;
    s.Operator = l.Operator, s.ToolVersion = l.ToolVersion;
    // Only name and state are taken. The report's own counts are of the shift, while the view's
    // are of the span and come from the records below.
    for (const LifePort& p : l.Ports) s.Ports.push_back({p.Name, p.State});
  }

  // Counts, from the records: each station's and each port's.
  std::map<std::string, std::pair<std::string, std::string>> stretch;  // station: first and last record
  for (const LineCountRow& row : rows.Counts) {
    LineStation& s = station(row.Station);
    // The loop above gave every station with a report its state, so an empty one here means
    // records without a report.
    if (s.State.empty()) {
      s.State = "too_old";
      s.ToolVersion = std::max(s.ToolVersion, row.ToolVersion);
    }
    Count(s.Passed, s.Failed, s.Interrupted, row.Outcome, row.Count);
    view.Records += row.Count;
    auto port = std::find_if(s.Ports.begin(), s.Ports.end(), [&](const LinePort& p) { return p.Name == row.Port; });
    if (port == s.Ports.end()) {
      s.Ports.push_back({row.Port, ""});
      // Looked up again because push_back may have moved the vector's elements. A port known from
      // records alone keeps an empty state, null in the JSON.
      port = s.Ports.end() - 1;
    }
    Count(port->Passed, port->Failed, port->Interrupted, row.Outcome, row.Count);
    // The times are ISO UTC text of one form, so the greater string is the later time.
    if (row.Outcome == "failed") s.LastProblem = std::max(s.LastProblem, row.Last);
    auto& [first, last] = stretch[row.Station];
    // A new entry starts with an empty `first`, which no time is less than; without the empty
    // check it would stay empty.
    if (first.empty() || row.First < first) first = row.First;
    last = std::max(last, row.Last);
  }
  for (auto& [name, s] : stations) {
    const long long boards = s.Passed + s.Failed + s.Interrupted;
    const auto found = stretch.find(name);
    if (found == stretch.end() || boards < kRateBoards) continue;
    // From its first board's end in the span to its last, or to now while
    // it runs.
    std::string until = found->second.second;
    // Counting up to now lets the rate of a running station sink while no board finishes. Once the
    // span is over, its last record ends the stretch.
    if (s.State == "running" && !view.Time.empty() && view.Time < span.Until) until = std::max(until, view.Time);
    const double seconds = SecondsBetween(found->second.first, until);
    // The first board only starts the clock, so one fewer is counted: 13 boards over 7200 s make
    // 12 * 3600 / 7200 = 6 per hour.
    if (seconds >= kRateSeconds) s.BoardsPerHour = static_cast<double>(boards - 1) * 3600.0 / seconds;
  }

  for (const LineHourRow& row : rows.Hours) {
    LineStation& s = station(row.Station);
    // An hour comes as one row per outcome; these are gathered into a single LineHour.
    auto hour = std::find_if(s.Hours.begin(), s.Hours.end(), [&](const LineHour& h) { return h.Hour == row.Hour; });
    if (hour == s.Hours.end()) {
      s.Hours.push_back({row.Hour});
      hour = s.Hours.end() - 1;
    }
    Count(hour->Passed, hour->Failed, hour->Interrupted, row.Outcome, row.Count);
  }

  std::map<std::string, int> line;
  std::map<std::string, std::map<std::string, int>> ofStation;
  for (const LineFailureRow& row : rows.Failures) {
    // Rows are grouped by the raw kind and attempts, so several may come down to one cause; their
    // counts are added up for the station and for the line.
    const std::string cause = FailureCause(row.Kind, row.Attempts);
    const int n = static_cast<int>(std::min<long long>(row.Count, 1 << 30));
    line[cause] += n;
    ofStation[row.Station][cause] += n;
  }
  view.Failures = Ranked(line);
  for (const auto& [name, causes] : ofStation) station(name).Failures = Ranked(causes);

  for (auto& [name, s] : stations) {
    std::sort(s.Hours.begin(), s.Hours.end(), [](const LineHour& a, const LineHour& b) { return a.Hour < b.Hour; });
    // A station that never reported and has no records in the span (its
    // reports alone were asked of): none such comes here.
    if (s.State.empty()) s.State = "too_old";
    view.Stations.push_back(std::move(s));
  }
  // Newest problems first; then by name.
  std::stable_sort(view.Stations.begin(), view.Stations.end(), [](const LineStation& a, const LineStation& b) {
    // An empty LastProblem is less than any time, which puts stations without a failure last. The
    // map gave the stations by name, and the stable sort keeps that among equals.
    return a.LastProblem > b.LastProblem;
  });
  return view;
}

std::vector<BoardRecord> RecordsOfSerial(RecordDatabase& db, const std::string& serial, std::size_t most) {
  if (serial.empty()) return {};
  RecordFilter filter;
  filter.Serial = serial;
  std::vector<BoardRecord> records;
  // The extra row is how LineRecordsJson learns that there were more: with `most` 500, 501 records
  // give 500 shown and "cut" true. Both calls need the same `most`.
  db.QueryPage(filter, std::nullopt, most + 1, records);
  return records;
}

std::vector<BoardRecord> RecordsOfId(RecordDatabase& db, const std::string& recordId) {
  if (recordId.empty()) return {};
  return db.QueryRecordId(recordId);
}

std::string LineViewJson(const LineView& view) {
  nlohmann::json doc;
  doc["span"] = {{"since", Text(view.Span.Since)},
                 {"until", Text(view.Span.Until)},
                 {"shifts", TextOrNull(view.Span.Shifts)}};
  doc["time"] = Text(view.Time);
  doc["records"] = view.Records;
  nlohmann::json stations = nlohmann::json::array();
  for (const LineStation& s : view.Stations) {
    nlohmann::json j;
    j["station"] = Text(s.Station);
    j["machine_id"] = TextOrNull(s.MachineId);
    j["state"] = s.State;
    j["last_seen"] = TextOrNull(s.LastSeen);
    j["started"] = TextOrNull(s.Started);
    j["command"] = TextOrNull(s.Command);
    j["file"] = TextOrNull(s.File);
    j["sha256"] = TextOrNull(s.Sha256);
    j["signer_key_id"] = TextOrNull(s.SignerKeyId);
    // Hangs on the key id, not on the comment: a signer without a comment gives "", no signer
    // gives null.
    j["signer_comment"] = s.SignerKeyId.empty() ? nlohmann::json(nullptr) : Text(s.SignerComment);
    j["operator"] = TextOrNull(s.Operator);
    j["tool_version"] = TextOrNull(s.ToolVersion);
    j["passed"] = s.Passed;
    j["failed"] = s.Failed;
    j["interrupted"] = s.Interrupted;
    j["boards"] = s.Passed + s.Failed + s.Interrupted;
    // Of the boards that passed or failed: an interrupted board says
    // nothing about the line.
    const int judged = s.Passed + s.Failed;
    // With 47 passed, 3 failed and 10 interrupted this is 94, though "boards" says 60. Null when
    // no board was judged, which also avoids dividing by zero.
    j["yield_percent"] = judged > 0 ? nlohmann::json(100.0 * s.Passed / judged) : nlohmann::json(nullptr);
    j["boards_per_hour"] = s.BoardsPerHour ? nlohmann::json(*s.BoardsPerHour) : nlohmann::json(nullptr);
    j["last_problem"] = TextOrNull(s.LastProblem);
    nlohmann::json ports = nlohmann::json::array();
    for (const LinePort& p : s.Ports) {
      ports.push_back({{"name", Text(p.Name)},
                       {"state", TextOrNull(p.State)},
                       {"passed", p.Passed},
                       {"failed", p.Failed},
                       {"interrupted", p.Interrupted}});
    }
    j["ports"] = std::move(ports);
    nlohmann::json hours = nlohmann::json::array();
    for (const LineHour& h : s.Hours) {
      hours.push_back({{"hour", h.Hour}, {"passed", h.Passed}, {"failed", h.Failed}, {"interrupted", h.Interrupted}});
    }
    j["hours"] = std::move(hours);
    j["failures"] = CausesJson(s.Failures);
    stations.push_back(std::move(j));
  }
  doc["stations"] = std::move(stations);
  doc["failures"] = CausesJson(view.Failures);
  // The replace handler keeps dump from throwing on bytes that are not UTF-8, also in the strings
  // above that did not go through Text.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LineRecordsJson(const std::vector<BoardRecord>& records, std::size_t most) {
  std::string text = "{\"records\":[";
  const std::size_t shown = std::min(records.size(), most);
  for (std::size_t i = 0; i < shown; ++i) {
    std::string line = BoardRecordJsonLine(records[i]);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The server's cause beside the record, so that the page never counts
    // a failure under another cause than /status does.
    if (records[i].Outcome == "failed" && !line.empty() && line.back() == '}') {
      // The record is already finished text, so its closing brace is taken off, the cause added as
      // a last member and the brace put back. Dumping the cause as JSON quotes and escapes it.
      line.pop_back();
      line += ",\"cause\":" + nlohmann::json(Text(FailureCause(records[i].Failure.Kind, AttemptsText(records[i].Failure.Attempts))))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              "}";
    }
    if (i > 0) text += ',';
    text += line;
  }
  return text + "],\"cut\":" + (records.size() > most ? "true" : "false") + "}";
}

std::string LifePortsJson(const std::vector<LifePort>& ports, std::size_t limit) {
  nlohmann::json list = nlohmann::json::array();
  std::string text = "[]";
  for (const LifePort& p : ports) {
    list.push_back({{"name", Text(p.Name)},
                    {"state", Text(p.State)},
                    {"passed", p.Passed},
                    {"failed", p.Failed},
                    {"interrupted", p.Interrupted}});
    // The whole list is written out again after each port and the last text that fitted is kept,
    // so the result stays valid JSON, as cutting at the limit would not. One port "A", "waiting",
    // with zero counts takes 70 bytes and two such 139: a limit of 100 keeps the first.
    std::string longer = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Stops at the first port that does not fit, so the kept ones are the list's beginning without
    // gaps.
    if (longer.size() > limit) break;
    text = std::move(longer);
  }
  return text;
}

std::vector<LifePort> LifePortsOfJson(const std::string& text) {
  std::vector<LifePort> ports;
  // With exceptions off, broken text parses to a discarded value, which is no array and so gives
  // an empty list.
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return ports;
  for (const nlohmann::json& p : list) {
    if (!p.is_object()) continue;
    LifePort& port = ports.emplace_back();
    const auto text = [&](const char* key) {
      const auto at = p.find(key);
      // A key that is absent or of another type reads as empty (0 for the numbers below), so one
      // odd member does not lose the port.
      return at != p.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    const auto number = [&](const char* key) {
      const auto at = p.find(key);
      return at != p.end() && at->is_number_integer() ? static_cast<int>(at->get<long long>()) : 0;
    };
    port.Name = text("name");
    port.State = text("state");
    port.Passed = number("passed");
    port.Failed = number("failed");
    port.Interrupted = number("interrupted");
  }
  return ports;
}

}  // namespace vireo::records
