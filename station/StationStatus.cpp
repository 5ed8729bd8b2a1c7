/*
 * Collects what the port threads report and turns it into one consistent snapshot for viewers.
 * Reports change a port's entry under a single mutex, raise a revision number and wake the
 * watchers; a viewer takes a view, remembers its revision and waits for a higher one. Two tallies
 * run side by side: one for the whole run, and one for the current shift, which is cleared when
 * the wall clock passes the next shift's start. That turnover has no timer: it happens inside
 * whichever call next notices the time, const ones included. Journal records read back at the
 * start feed only the shift's figures.
 */
#include "station/StationStatus.h"

#include <algorithm>
#include <utility>

#include "upgrade/BoardRun.h"

namespace vireo::station {

const char* BoardEndName(BoardEnd end) {
  switch (end) {
    case BoardEnd::Passed: return "passed";
    case BoardEnd::Failed: return "failed";
    case BoardEnd::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets compilers
  // warn when an enumerator is added.
  return "failed";
}

StationStatus::StationStatus(std::vector<std::string> ports) : StationStatus(std::move(ports), Facts{}, {}) {}

StationStatus::StationStatus(std::vector<std::string> ports, Facts facts)
    : StationStatus(std::move(ports), std::move(facts), {}) {}

StationStatus::StationStatus(std::vector<std::string> ports, Facts facts, StationSetup setup)
    : facts_(std::move(facts)), setup_(std::move(setup)) {
  // The defaults must be filled in before anything below reads a clock or works out a shift, since
  // calling an empty std::function throws.
  if (!setup_.Local) setup_.Local = SystemLocalOffset();
  if (!setup_.Wall) setup_.Wall = [] { return std::chrono::system_clock::now(); };
  if (!setup_.Steady) setup_.Steady = [] { return std::chrono::steady_clock::now(); };
  start_ = setup_.Steady();
  wallStart_ = setup_.Wall();
  shiftStart_ = ShiftStartAt(setup_.Shifts, wallStart_, setup_.Local);
  nextShift_ = NextShiftStart(setup_.Shifts, wallStart_, setup_.Local);
  // A station started in mid-shift measures its rate from its own start, so the idle hours before
  // it do not lower the rate. TakeRecords may move this earlier.
  rateFrom_ = wallStart_;
  // A port's position in this list is the index that the other methods take; they do not check its
  // range.
  for (std::string& name : ports) {
    Port port;
    port.Shown.Name = std::move(name);
    ports_.push_back(std::move(port));
  }
}

// Runs the change while mutex_ is held, so the callable must not call a public method of this
// object: the mutex is not recursive. Notifying after the lock is released lets a woken watcher
// take it at once.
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
  // Clears what belonged to the previous board, but leaves its end, its failure and the history,
  // which stay on show while the new board runs. LockRefused's text is left too, as it is shown
  // only in that phase.
  Changed(port, [this, board](Port& p) {
    p.Shown.Phase = station::PortPhase::Running;
    p.Shown.Board = board;
    p.Shown.Region.clear();
    p.Shown.Page = p.Shown.Pages = 0;
    p.Shown.Attempt = p.Shown.AttemptsOf = 0;
    p.Shown.LastLine.clear();
    p.CannotOpen.clear();
    p.RunProblem.clear();
    p.Unwatched.clear();
    // Taken from the steady clock, so setting the wall clock does not disturb the estimate of the
    // time left.
    p.Began = setup_.Steady();
  });
}

void StationStatus::Page(std::size_t port, std::string_view region, int page, int pages) {
  Changed(port, [&](Port& p) {
    p.Shown.Region = std::string(region);
    p.Shown.Page = page;
    p.Shown.Pages = pages;
  });
}

// Must be called with mutex_ held, before shift data is read or counted. It does not notify: a
// waiting watcher limits its own wait to the shift's start and rolls the shift itself.
void StationStatus::RollShiftLocked(WallTime now) const {
  // A wall clock set back leaves the current shift and its counts in place, because only reaching
  // nextShift_ starts a new one.
  if (now < nextShift_) return;
  ++revision_;  // the watchers see the new shift
  shiftStart_ = ShiftStartAt(setup_.Shifts, now, setup_.Local);
  nextShift_ = NextShiftStart(setup_.Shifts, now, setup_.Local);
  // From the second shift on, the station was there from the shift's first moment, so the rate
  // counts from that start.
  rateFrom_ = shiftStart_;
  causes_.clear();
  // Only shift figures go. The run's counts, the board number, the last end and the rate estimate
  // carry on across shifts.
  for (Port& p : ports_) {
    p.Shown.Done = {};
    p.Shown.History.clear();
    p.Shown.FailedInARow = 0;
  }
}

void StationStatus::CountLocked(std::size_t port, const BoardHistoryEntry& board, WallTime at) {
  RollShiftLocked(at);
  BoardCounts& counts = ports_[port].Shown.Done;
  switch (board.End) {
    case BoardEnd::Passed: ++counts.Passed; break;
    case BoardEnd::Failed:
      ++counts.Failed;
      // A failed board whose reason is not yet known is counted as failed but under no cause;
      // BoardFailed adds the cause when it arrives. Interrupted boards never enter the causes.
      if (board.Failure.Failed()) ++causes_[FailureCause(board.Failure)];
      break;
    case BoardEnd::Interrupted: ++counts.Interrupted; break;
  }
  station::PortView& shown = ports_[port].Shown;
  // An interrupted board neither breaks nor lengthens the row: failed, interrupted, failed gives
  // 2.
  if (board.End == BoardEnd::Passed) shown.FailedInARow = 0;
  if (board.End == BoardEnd::Failed) ++shown.FailedInARow;
  shown.History.push_back(board);
  // Entries are added one at a time, so dropping the oldest one is enough to keep the limit: the
  // 11th board pushes out the 1st.
  if (shown.History.size() > kHistoryBoards) shown.History.erase(shown.History.begin());
}

void StationStatus::BoardEnds(std::size_t port, BoardEnd end, double seconds, const EndedBoard& ended) {
  {
    std::lock_guard lock(mutex_);
    const WallTime now = setup_.Wall();
    RollShiftLocked(now);
    // The board ended when its record says: a restart reads that time back,
    // so the shift it counts in and its history entry are the record's.
    const std::optional<WallTime> recorded =
        ended.RecordTime.empty() ? std::nullopt : ParseUtcText(ended.RecordTime);
    // A record time ahead of the clock is pulled back to now. A time before the shift is kept:
    // with a shift from 14:00, a board recorded at 13:59:58 and reported at 14:00:05 goes into the
    // run's counts but not into the new shift's.
    const WallTime at = recorded ? std::min(*recorded, now) : now;
    Port& p = ports_[port];
    p.Shown.LastEnd = end;
    p.Shown.Attempt = p.Shown.AttemptsOf = 0;
    switch (end) {
      case BoardEnd::Passed: ++p.Run.Passed; break;
      case BoardEnd::Failed: ++p.Run.Failed; break;
      case BoardEnd::Interrupted: ++p.Run.Interrupted; break;
    }
    // Only whole runs make the rate: a failure ends early.
    if (end == BoardEnd::Passed) p.Boards.Add(seconds);
    BoardHistoryEntry board;
    board.End = end;
    board.Time = UtcText(at);
    board.Board = p.Shown.Board;
    board.Seconds = seconds;
    board.Serial = ended.Serial;
    board.RecordId = ended.RecordId;
    board.Failure = ended.Failure;
    // The page count is that of the region last given to Page, so it is used only when the failure
    // names that same region; otherwise the pages stay unknown.
    if (ended.Failure.Failed() && ended.Failure.Region == p.Shown.Region && p.Shown.Pages > 0) {
      board.Pages = p.Shown.Pages;
    }
    p.Shown.LastFailure = ended.Failure;
    p.Shown.LastFailurePages = board.Pages;
    // A failed board's last line is the one that says why.
    if (ended.Failure.Failed() && !ended.Failure.Line.empty()) p.Shown.LastLine = ended.Failure.Line;
    // Recorded before the shift turned: a board of the shift that ended,
    // left out of this one as a restart leaves it out.
    if (at >= shiftStart_) CountLocked(port, board, at);
    ++revision_;
  }
  changed_.notify_all();
}

void StationStatus::BoardFailed(std::size_t port, const BoardFailure& failure) {
  Changed(port, [&](Port& p) {
    p.Shown.LastFailure = failure;
    p.Shown.LastFailurePages.reset();
    if (failure.Failed() && failure.Region == p.Shown.Region && p.Shown.Pages > 0) {
      p.Shown.LastFailurePages = p.Shown.Pages;
    }
    // A failed board's last line is the one that says why.
    if (failure.Failed() && !failure.Line.empty()) p.Shown.LastLine = failure.Line;
    // The board just ended, told without its failure: it has one now.
    if (!p.Shown.History.empty() && !p.Shown.History.back().Failure.Failed() && failure.Failed()) {
      // Only an entry without a failure gets here, so telling the same failure twice cannot count
      // its cause twice.
      BoardHistoryEntry& last = p.Shown.History.back();
      last.Failure = failure;
      last.Pages = p.Shown.LastFailurePages;
      // CountLocked skipped the cause for want of a failure, so it is made up for here.
      if (last.End == BoardEnd::Failed) ++causes_[FailureCause(failure)];
    }
  });
}

std::size_t StationStatus::TakeRecords(const std::vector<BoardRecord>& records, const std::string& machineId,
                                       const std::string& hostName) {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    const WallTime now = setup_.Wall();
    RollShiftLocked(now);
    for (const BoardRecord& record : records) {
      // The machine id decides whenever the record has one, even if the station name matches; the
      // name is compared only for records without an id.
      const bool ours = !record.MachineId.empty() ? record.MachineId == machineId : record.Station == hostName;
      if (!ours) continue;
      std::optional<std::size_t> port;
      for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i].Shown.Name == record.Port) port = i;
      }
      if (!port) continue;
      const std::optional<WallTime> at = ParseUtcText(record.Time);
      // A record exactly at the shift's start counts. One later than now is left out, unlike in
      // BoardEnds, where the time is pulled back.
      if (!at || *at < shiftStart_ || *at > now) continue;
      BoardHistoryEntry board;
      if (record.Outcome == "passed") {
        board.End = BoardEnd::Passed;
      } else if (record.Outcome == "failed") {
        board.End = BoardEnd::Failed;
      } else if (record.Outcome == "interrupted") {
        board.End = BoardEnd::Interrupted;
      } else {
        continue;
      }
      board.Time = UtcText(*at);
      board.Board = record.Board;
      board.Seconds = record.Seconds;
      board.Serial = record.Serial;
      board.RecordId = record.RecordId;
      board.Failure = record.Failure;
      // An older record without its failure's kind: the failure it says.
      if (board.End != BoardEnd::Passed && !board.Failure.Failed()) {
        // Without a kind the entry would look like one with no failure, and a failed board would
        // be missing from the causes.
        board.Failure.Kind = board.End == BoardEnd::Interrupted ? std::string(kFailureInterrupted) : "unknown";
        board.Failure.Line = record.LastLogLine;
      }
      // Its passed boards make the port's rate; its board counter, last end
      // and last failure stay of this run (its board 1 comes next): the
      // boards before are its history.
      const double seconds = std::clamp(record.Seconds, 0.0, 86400.0);  // a hand-edited record's
      // The limited duration is used for the estimates only; the history entry keeps the record's
      // own figure.
      if (board.End == BoardEnd::Passed) ports_[*port].Boards.Add(seconds);
      // The shift's rate counts from the first board read back that began
      // before the station did.
      const WallTime began =
          *at - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
      // With a shift from 06:00 and a station started at 10:00, a board that ended at 08:30 after
      // 1800 s moves the rate's start to 08:00. One that began at 05:55 and ended at 06:05 moves
      // it to 06:00, never before the shift.
      rateFrom_ = std::max(shiftStart_, std::min(rateFrom_, began));
      // The records must come oldest first, since this appends to the history and updates the
      // failures in a row. The run's own counts are not touched, so boards read back do not reduce
      // what is left of the target.
      CountLocked(*port, board, *at);
      ++taken;
    }
    ++revision_;
  }
  changed_.notify_all();
  return taken;
}

WallTime StationStatus::ShiftStart() const {
  std::lock_guard lock(mutex_);
  // Without this, a caller asking just after a shift's change would get the start of the shift
  // before.
  RollShiftLocked(setup_.Wall());
  return shiftStart_;
}

void StationStatus::Attempt(std::size_t port, int attempt, int of) {
  Changed(port, [&](Port& p) {
    // A first attempt is not shown as a repeat: 1 of 5 is stored as 0 and 0, 2 of 5 as 2 and 5.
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
    // Compared before the phase is overwritten, so repeated refusals keep the time of the first
    // one.
    if (p.Shown.Phase != station::PortPhase::LockRefused) p.RefusedSince = setup_.Wall();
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
  // The explicit function type selects the other overload. With no reason given, these records
  // become a warning only by staying too long.
  ReadRecordsWaiting(std::function<RecordsWaitingFacts()>([read = std::move(read)] {
    RecordsWaitingFacts facts;
    facts.Count = read();
    return facts;
  }));
}

void StationStatus::ReadRecordsWaiting(std::function<RecordsWaitingFacts()> read) {
  std::lock_guard lock(mutex_);
  recordsWaiting_ = std::move(read);
}

void StationStatus::Ended(std::size_t port) {
  Changed(port, [](Port& p) { p.Shown.Phase = station::PortPhase::Ended; });
}

void StationStatus::LogLine(std::size_t port, std::string_view line) {
  // Dropped so that the closing of the port does not replace the last line that tells something
  // about the board.
  if (line == kPortClosedLine) return;
  Changed(port, [line](Port& p) { p.Shown.LastLine.assign(line); });
}

void StationStatus::CannotOpen(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) {
    // The time is set when a problem appears and kept while its text changes. An empty text ends
    // the problem, so the next one gets a new time.
    if (p.CannotOpen.empty()) p.CannotOpenSince = setup_.Wall();
    p.CannotOpen = why;
  });
}

void StationStatus::RunProblem(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) { p.RunProblem = why; });
}

void StationStatus::Unwatched(std::size_t port, const std::string& why) {
  Changed(port, [&](Port& p) {
    if (p.Unwatched.empty()) p.UnwatchedSince = setup_.Wall();
    p.Unwatched = why;
  });
}

StationStatus::Counts StationStatus::PortCounts(std::size_t port) const {
  std::lock_guard lock(mutex_);
  return ports_[port].Run;
}

StationStatus::Counts StationStatus::Total() const {
  std::lock_guard lock(mutex_);
  Counts total;
  for (const Port& p : ports_) {
    total.Passed += p.Run.Passed;
    total.Failed += p.Run.Failed;
    total.Interrupted += p.Run.Interrupted;
  }
  return total;
}

station::StationView StationStatus::View() const {
  std::lock_guard lock(mutex_);
  return ViewLocked();
}

std::uint64_t StationStatus::WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A shift's change is a change of its own, with nothing else moving: the
  // wait ends there too (a wall clock set back only makes it end later).
  RollShiftLocked(setup_.Wall());
  // Rounded up so that the wait does not end just short of the change: 0.4 ms left becomes 1 ms,
  // where cutting it off would give 0 and the shift would not yet roll.
  const auto toShift = std::chrono::ceil<std::chrono::milliseconds>(nextShift_ - setup_.Wall());
  // The clock may pass the shift's start between the two readings, which makes the remaining time
  // negative; it is then taken as 0. The revision test also covers a change made before the wait
  // began and spurious wakeups.
  changed_.wait_for(lock, std::max(std::chrono::milliseconds(0), std::min(timeout, toShift)),
                    [&] { return revision_ > seen; });
  // If the wait ended at the shift's change, this raises the revision, so the caller sees a number
  // past the one it had.
  RollShiftLocked(setup_.Wall());
  return revision_;
}

namespace {

std::string RecordsWord(std::size_t count) { return count == 1 ? " record" : " records"; }

}  // namespace

station::StationView StationStatus::ViewLocked() const {
  const auto now = setup_.Steady();
  // Each clock is read once, so that all times and durations in a view agree with each other.
  const WallTime wall = setup_.Wall();
  RollShiftLocked(wall);
  station::StationView view;
  view.Station = setup_.Station;
  view.Time = UtcText(wall);
  view.Shift = {UtcText(shiftStart_), LocalTimeOfDay(shiftStart_, setup_.Local, false), setup_.Shifts.Text()};
  view.Command = facts_.Command;
  view.File = facts_.File;
  view.Sha256 = facts_.Sha256;
  view.DeviceId = facts_.DeviceId;
  view.Operator = facts_.Operator;
  view.SignerKeyId = facts_.Signer.KeyId;
  view.SignerComment = facts_.Signer.Comment;
  view.Seconds = std::chrono::duration<double>(now - start_).count();
  if (recordsWaiting_) {
    // The reader runs with mutex_ held, so it must not call back into this object. A change in its
    // count does not raise the revision: a watcher sees it at its next view.
    const RecordsWaitingFacts waiting = recordsWaiting_();
    view.RecordsWaiting = waiting.Count;
    // Records go within a moment while the database answers; records that
    // stay (a server that hangs, with no error to tell) are said too.
    if (waiting.Count == 0) {
      waitingSince_.reset();
    } else if (!waitingSince_) {
      // This is when a view first found records waiting, not when they began to wait. Finding none
      // clears it, so a journal that empties between views starts the time afresh.
      waitingSince_ = wall;
    }
    const bool stay = waitingSince_ && wall - *waitingSince_ >= kRecordsWaitingSaidAfter;
    if (waiting.Count > 0 && (!waiting.Why.empty() || stay)) {
      // waitingSince_ has a value here, because a count above zero set it just above if it was
      // empty.
      const WallTime since = waiting.Since.value_or(*waitingSince_);
      std::string text = std::to_string(waiting.Count) + RecordsWord(waiting.Count) + " waiting for the database" +
                         (waiting.Why.empty() ? std::string() : ": " + waiting.Why) + " since " +
                         LocalTimeOfDay(since, setup_.Local, true);
      view.Warnings.push_back({"records_waiting", "", std::move(text), UtcText(since)});
    }
  }
  if (facts_.SignatureExpected && facts_.Signer.KeyId.empty()) {
    view.Warnings.push_back({"unsigned", "",
                             (facts_.Command == "fonts" ? std::string("the font sheet") : std::string("the package")) +
                                 " carries no good signature by a trusted key, while signatures are expected",
                             ""});
  }
  // Read under the same lock as the data, so a viewer that passes it to WaitForChange misses no
  // change made after this view.
  view.Revision = revision_;
  view.Ended = true;
  int left = 0;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const Port& p = ports_[i];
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
    // Another port passed a board in the shift: the boards are good, this
    // fixture may not be.
    bool othersPassed = false;
    // Uses the shift's counts, so a pass read back from the journal is evidence too. With a single
    // port this stays false, and failures in a row raise no fixture warning.
    for (std::size_t j = 0; j < ports_.size(); ++j) {
      if (j != i && ports_[j].Shown.Done.Passed > 0) othersPassed = true;
    }
    port.CheckFixture = port.FailedInARow >= 3 && othersPassed;
    if (port.Phase == station::PortPhase::LockRefused) {
      view.Warnings.push_back({"port_lock", port.Name, "the port's run lock is " + p.Refused, UtcText(p.RefusedSince)});
    }
    if (port.Phase != station::PortPhase::Ended && !p.CannotOpen.empty()) {
      view.Warnings.push_back({"port_open", port.Name, "the port cannot be opened: " + p.CannotOpen,
                               UtcText(p.CannotOpenSince)});
    }
    if (port.Phase == station::PortPhase::Leaving && !p.Unwatched.empty()) {
      view.Warnings.push_back({"fixture", port.Name, p.Unwatched, UtcText(p.UnwatchedSince)});
    }
    if (port.CheckFixture) {
      view.Warnings.push_back({"check_fixture", port.Name,
                               std::to_string(port.FailedInARow) +
                                   " boards failed in a row on this port while other ports pass: check this fixture",
                               ""});
    }
    // Counted port by port from this run's boards, failed and interrupted ones included. With a
    // count of 10, ports at 4 and 12 boards leave 6 and 0: one port's surplus does not help
    // another. A port that has ended adds nothing.
    if (setup_.Count > 0 && port.Phase != station::PortPhase::Ended) left += std::max(0, setup_.Count - p.Run.Boards());
    view.Total.Passed += port.Done.Passed;
    view.Total.Failed += port.Done.Failed;
    view.Total.Interrupted += port.Done.Interrupted;
    view.Ended = view.Ended && port.Phase == station::PortPhase::Ended;
    view.Ports.push_back(std::move(port));
  }
  const int boards = view.Total.Boards();
  const double shiftSeconds = std::chrono::duration<double>(wall - rateFrom_).count();
  // Both conditions must hold, which keeps the first few boards from giving a wild rate and the
  // divisor well above zero.
  if (boards >= kRateAfterBoards && shiftSeconds >= kRateAfterSeconds) {
    view.BoardsPerHour = PerHour(static_cast<std::size_t>(boards), shiftSeconds);
  }
  for (const auto& [cause, count] : causes_) view.Failures.push_back({cause, count});
  // The map gives the causes in alphabetical order, and a stable sort keeps that order among equal
  // counts, so the list does not jump between views.
  std::stable_sort(view.Failures.begin(), view.Failures.end(),
                   [](const CauseCount& a, const CauseCount& b) { return a.Count > b.Count; });
  if (setup_.Count > 0) {
    TargetView target;
    target.PerPort = setup_.Count;
    target.Boards = setup_.Count * static_cast<int>(ports_.size());
    target.Left = left;
    // 30 boards left at 20 an hour give 5400 s. Without a rate the time stays unknown, except that
    // nothing left is 0 s in any case.
    if (view.BoardsPerHour && *view.BoardsPerHour > 0) target.SecondsLeft = left * 3600.0 / *view.BoardsPerHour;
    if (left == 0) target.SecondsLeft = 0.0;
    view.Target = target;
  }
  return view;
}

}  // namespace vireo::station
