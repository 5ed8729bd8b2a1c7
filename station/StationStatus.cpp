#include "station/StationStatus.h"

#include <utility>

#include "upgrade/BoardRun.h"

namespace vireo::station {

const char* BoardEndName(BoardEnd end) {
  switch (end) {
    case BoardEnd::Passed: return "passed";
    case BoardEnd::Failed: return "failed";
    case BoardEnd::Interrupted: return "interrupted";
  }
  return "failed";
}

StationStatus::StationStatus(std::vector<std::string> ports, Facts facts, StationSetup setup)
    : facts_(std::move(facts)), setup_(std::move(setup)) {
  if (!setup_.Local) setup_.Local = SystemLocalOffset();
  if (!setup_.Wall) setup_.Wall = [] { return std::chrono::system_clock::now(); };
  if (!setup_.Steady) setup_.Steady = [] { return std::chrono::steady_clock::now(); };
  start_ = setup_.Steady();
  for (std::string& name : ports) {
    Port port;
    port.Shown.Name = std::move(name);
    ports_.push_back(std::move(port));
  }
}

template <typename Change>
void StationStatus::Changed(std::size_t port, Change change) {
  {
    std::lock_guard lock(mutex_);
    change(ports_[port]);
    ++revision_;
  }
  changed_.notify_all();
}

void StationStatus::SetFacts(Facts facts) {
  {
    std::lock_guard lock(mutex_);
    facts_ = std::move(facts);
    ++revision_;
  }
  changed_.notify_all();
}

void StationStatus::Waiting(std::size_t port) {
  Changed(port, [](Port& p) {
    p.Shown.Phase = station::PortPhase::Waiting;
    p.Unwatched.clear();
  });
}

void StationStatus::BoardBegins(std::size_t port, int board) {
  Changed(port, [board](Port& p) {
    p.Shown.Phase = station::PortPhase::Running;
    p.Shown.Board = board;
    p.Shown.Region.clear();
    p.Shown.Page = p.Shown.Pages = 0;
    p.Shown.Attempt = p.Shown.AttemptsOf = 0;
    p.Shown.LastLine.clear();
    p.CannotOpen.clear();
    p.RunProblem.clear();
    p.Unwatched.clear();
    p.Began = std::chrono::steady_clock::now();
  });
}

void StationStatus::Page(std::size_t port, std::string_view region, int page, int pages) {
  Changed(port, [&](Port& p) {
    p.Shown.Region = std::string(region);
    p.Shown.Page = page;
    p.Shown.Pages = pages;
  });
}

void StationStatus::BoardEnds(std::size_t port, BoardEnd end, double seconds) {
  Changed(port, [end, seconds](Port& p) {
    p.Shown.LastEnd = end;
    p.Shown.Attempt = p.Shown.AttemptsOf = 0;
    switch (end) {
      case BoardEnd::Passed:
        ++p.Shown.Done.Passed;
        // Only whole runs make the rate: a failure ends early.
        p.Boards.Add(seconds);
        break;
      case BoardEnd::Failed: ++p.Shown.Done.Failed; break;
      case BoardEnd::Interrupted: ++p.Shown.Done.Interrupted; break;
    }
  });
}

void StationStatus::BoardFailed(std::size_t port, const BoardFailure& failure) {
  Changed(port, [&](Port& p) {
    p.Shown.LastFailure = failure;
    // A failed board's last line is the one that says why.
    if (failure.Failed() && !failure.Line.empty()) p.Shown.LastLine = failure.Line;
  });
}

void StationStatus::Attempt(std::size_t port, int attempt, int of) {
  Changed(port, [&](Port& p) {
    p.Shown.Attempt = attempt > 1 ? attempt : 0;
    p.Shown.AttemptsOf = attempt > 1 ? of : 0;
  });
}

void StationStatus::Leaving(std::size_t port, const std::string& needs, double waited) {
  Changed(port, [&](Port& p) {
    p.Shown.Phase = station::PortPhase::Leaving;
    p.Shown.LeaveNeeds = needs;
    p.Shown.LeaveWaited = waited;
  });
}

void StationStatus::LockRefused(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) {
    p.Shown.Phase = station::PortPhase::LockRefused;
    p.Refused = why;
  });
}

void StationStatus::NoBoardRun(std::size_t port, int lastBoard, const std::string& why) {
  Changed(port, [&](Port& p) {
    p.Shown.Board = lastBoard;
    p.Shown.LastLine = why;
    p.Shown.Region.clear();
    p.Shown.Page = p.Shown.Pages = 0;
  });
}

void StationStatus::ReadRecordsWaiting(std::function<std::size_t()> read) {
  std::lock_guard lock(mutex_);
  recordsWaiting_ = std::move(read);
}

void StationStatus::Ended(std::size_t port) {
  Changed(port, [](Port& p) { p.Shown.Phase = station::PortPhase::Ended; });
}

void StationStatus::LogLine(std::size_t port, std::string_view line) {
  if (line == kPortClosedLine) return;
  Changed(port, [line](Port& p) { p.Shown.LastLine.assign(line); });
}

void StationStatus::CannotOpen(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) { p.CannotOpen = why; });
}

void StationStatus::RunProblem(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) { p.RunProblem = why; });
}

void StationStatus::Unwatched(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) { p.Unwatched = why; });
}

StationStatus::Counts StationStatus::PortCounts(std::size_t port) const {
  std::lock_guard lock(mutex_);
  return ports_[port].Shown.Done;
}

StationStatus::Counts StationStatus::Total() const {
  std::lock_guard lock(mutex_);
  Counts total;
  for (const Port& p : ports_) {
    total.Passed += p.Shown.Done.Passed;
    total.Failed += p.Shown.Done.Failed;
    total.Interrupted += p.Shown.Done.Interrupted;
  }
  return total;
}

station::StationView StationStatus::View() const {
  std::lock_guard lock(mutex_);
  return ViewLocked();
}

std::uint64_t StationStatus::WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return revision_ > seen; });
  return revision_;
}

station::StationView StationStatus::ViewLocked() const {
  const auto now = std::chrono::steady_clock::now();
  station::StationView view;
  const WallTime wall = setup_.Wall();
  view.Station = setup_.Station;
  view.Time = UtcText(wall);
  const WallTime shiftStart = ShiftStartAt(setup_.Shifts, wall, setup_.Local);
  view.Shift = {UtcText(shiftStart), LocalTimeOfDay(shiftStart, setup_.Local, false), setup_.Shifts.Text()};
  view.Command = facts_.Command;
  view.File = facts_.File;
  view.Sha256 = facts_.Sha256;
  view.DeviceId = facts_.DeviceId;
  view.Operator = facts_.Operator;
  view.SignerKeyId = facts_.Signer.KeyId;
  view.SignerComment = facts_.Signer.Comment;
  view.Seconds = std::chrono::duration<double>(now - start_).count();
  if (recordsWaiting_) view.RecordsWaiting = recordsWaiting_();
  view.Revision = revision_;
  view.Ended = true;
  for (const Port& p : ports_) {
    station::PortView port = p.Shown;
    if (port.Phase == station::PortPhase::Running) {
      port.SecondsLeft = p.Boards.SecondsLeft(std::chrono::duration<double>(now - p.Began).count());
    }
    switch (port.Phase) {
      case station::PortPhase::LockRefused: port.Problem = p.Refused; break;
      case station::PortPhase::Running: port.Problem = p.RunProblem; break;
      case station::PortPhase::Leaving: port.Problem = p.Unwatched; break;
      default: port.Problem = p.CannotOpen; break;
    }
    view.Total.Passed += port.Done.Passed;
    view.Total.Failed += port.Done.Failed;
    view.Total.Interrupted += port.Done.Interrupted;
    view.Ended = view.Ended && port.Phase == station::PortPhase::Ended;
    view.Ports.push_back(std::move(port));
  }
  const int boards = view.Total.Boards();
  if (boards >= kRateAfterBoards && view.Seconds >= kRateAfterSeconds) {
    view.BoardsPerHour = PerHour(static_cast<std::size_t>(boards), view.Seconds);
  }
  return view;
}

}  // namespace vireo::station
