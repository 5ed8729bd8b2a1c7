#include "web/StationJson.h"

#include <nlohmann/json.hpp>

namespace vireo::web {

namespace {

// The script compares these words literally, for instance to choose between the PASSED and FAILED
// bands. The switch has no default label, so a compiler can warn about an enumerator without a
// case; the last return covers a value outside the enum.
const char* BoardEndWord(station::BoardEnd end) {
  switch (end) {
    case station::BoardEnd::Passed: return "passed";
    case station::BoardEnd::Failed: return "failed";
    case station::BoardEnd::Interrupted: return "interrupted";
  }
  return "failed";
}

// Keeps "not known" apart from zero: an optional that holds 0 goes out as 0, an empty one as null,
// and the script tests for null before it shows a number.
template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// A board's failure as its record has it ({"kind":..,"region":..,"page":..,
// "attempts":[..],"line":..}); null when there is none.
nlohmann::json FailureJson(const BoardFailure& failure, const std::optional<int>& pages) {
  if (!failure.Failed()) return nullptr;
  nlohmann::json object;
  // What the line calls it (the attempt kind seen most, for a page's
  // attempts), and the pages of its region when known.
  object["cause"] = FailureCause(failure);
  object["pages"] = OrNull(pages);
  object["kind"] = failure.Kind;
  object["region"] = failure.Region.empty() ? nlohmann::json(nullptr) : nlohmann::json(failure.Region);
  object["page"] = OrNull(failure.Page);
  object["attempts"] = failure.Attempts;
  object["line"] = failure.Line;
  return object;
}

void PutCounts(nlohmann::json& into, const station::BoardCounts& counts) {
  into["passed"] = counts.Passed;
  into["failed"] = counts.Failed;
  into["interrupted"] = counts.Interrupted;
  into["boards"] = counts.Boards();
}

}  // namespace

const char* PortStateName(const station::PortView& port) {
  switch (port.Phase) {
    // The one phase that gives two words: a port that cannot be opened stays in Waiting, and only
    // a Problem text tells it from a port that waits for a board.
    case station::PortPhase::Waiting: return port.Problem.empty() ? "waiting" : "open_problem";
    case station::PortPhase::Running: return "running";
    case station::PortPhase::Leaving: return "leaving";
    case station::PortPhase::LockRefused: return "lock_refused";
    case station::PortPhase::Ended: return "ended";
  }
  return "waiting";
}

std::string StationJson(const station::StationView& view) {
  nlohmann::json doc;
  doc["station"] = view.Station;
  doc["time"] = view.Time;
  doc["shift"] = {{"start", view.Shift.Start},
                  {"start_local", view.Shift.StartLocal},
                  {"shifts", view.Shift.Shifts}};
  doc["command"] = view.Command;
  doc["file"] = view.File;
  doc["sha256"] = view.Sha256;
  doc["device_id"] = OrNull(view.DeviceId);
  doc["operator"] = view.Operator;
  // Who signed the file, when its signature was checked and good.
  doc["records_waiting"] = view.RecordsWaiting ? nlohmann::json(*view.RecordsWaiting) : nlohmann::json(nullptr);
  doc["signature_key_id"] = view.SignerKeyId.empty() ? nlohmann::json(nullptr) : nlohmann::json(view.SignerKeyId);
  doc["signature_comment"] =
      view.SignerKeyId.empty() ? nlohmann::json(nullptr) : nlohmann::json(view.SignerComment);
  doc["seconds"] = view.Seconds;
  PutCounts(doc, view.Total);
  // The share of boards that passed, of those that passed or failed (a
  // board the operator interrupted says nothing about the line).
  const int judged = view.Total.Passed + view.Total.Failed;
  doc["yield_percent"] = judged > 0 ? nlohmann::json(100.0 * view.Total.Passed / judged) : nlohmann::json(nullptr);
  doc["boards_per_hour"] = OrNull(view.BoardsPerHour);
  nlohmann::json failures = nlohmann::json::array();
  for (const station::CauseCount& cause : view.Failures) {
    failures.push_back({{"cause", cause.Cause}, {"count", cause.Count}});
  }
  doc["failures"] = std::move(failures);
  nlohmann::json warnings = nlohmann::json::array();
  for (const station::StationWarning& warning : view.Warnings) {
    nlohmann::json w;
    w["kind"] = warning.Kind;
    w["port"] = TextOrNull(warning.Port);
    w["text"] = warning.Text;
    w["since"] = TextOrNull(warning.Since);
    warnings.push_back(std::move(w));
  }
  doc["warnings"] = std::move(warnings);
  if (view.Target) {
    doc["target"] = {{"per_port", view.Target->PerPort},
                     {"boards", view.Target->Boards},
                     {"left", view.Target->Left},
                     {"seconds_left", OrNull(view.Target->SecondsLeft)}};
  } else {
    doc["target"] = nullptr;
  }
  doc["ended"] = view.Ended;
  doc["revision"] = view.Revision;
  nlohmann::json ports = nlohmann::json::array();
  for (const station::PortView& port : view.Ports) {
    nlohmann::json p;
    p["name"] = port.Name;
    p["state"] = PortStateName(port);
    p["board"] = port.Board;
    p["last_end"] = port.LastEnd ? nlohmann::json(BoardEndWord(*port.LastEnd)) : nlohmann::json(nullptr);
    p["region"] = port.Region;
    p["page"] = port.Page;
    p["pages"] = port.Pages;
    // A page sent again takes longer than the rate says: no time left then.
    p["seconds_left"] = port.Attempt > 0 ? nlohmann::json(nullptr) : OrNull(port.SecondsLeft);
    p["last_line"] = port.LastLine;
    // Why the last board failed, as its record says; null when it passed.
    p["last_failure"] = FailureJson(port.LastFailure, port.LastFailurePages);
    // While the page under way is being sent again: its attempt, of how many.
    p["attempt"] = port.Attempt > 0 ? nlohmann::json(port.Attempt) : nlohmann::json(nullptr);
    p["of"] = port.Attempt > 0 ? nlohmann::json(port.AttemptsOf) : nlohmann::json(nullptr);
    p["problem"] = port.Problem;
    p["leave_needs"] = port.LeaveNeeds;
    p["leave_waited"] = port.LeaveWaited;
    PutCounts(p, port.Done);
    nlohmann::json history = nlohmann::json::array();
    for (const station::BoardHistoryEntry& board : port.History) {
      nlohmann::json h;
      h["end"] = BoardEndWord(board.End);
      h["time"] = board.Time;
      h["board"] = board.Board;
      h["seconds"] = board.Seconds;
      h["serial"] = TextOrNull(board.Serial);
      h["record_id"] = TextOrNull(board.RecordId);
      h["failure"] = FailureJson(board.Failure, board.Pages);
      history.push_back(std::move(h));
    }
    p["history"] = std::move(history);
    p["failed_in_a_row"] = port.FailedInARow;
    p["check_fixture"] = port.CheckFixture;
    ports.push_back(std::move(p));
  }
  doc["ports"] = std::move(ports);
  // Bytes that are not UTF-8 (a file name from a Latin-1 disk) become U+FFFD
  // rather than ending the document.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vireo::web
