/*
 * Keeps the live state of a station's ports and formats it for a terminal, along with the time
 * spans and page rates shown there. A board passes through BoardBegins, Page and BoardEnds, after
 * which Leaving, Waiting or Ended moves its port on. These calls store facts under one mutex, and
 * Lines turns them into text under the same mutex, so a drawing never mixes two moments. PageRate
 * stands apart: it times the pages of one transfer and takes no lock of its own.
 */
#include "cli/StationStatus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vireo::cli {

std::string FormatSpan(double seconds) {
  const long long whole = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

namespace {

// The steady clock keeps differences right when the system's time is changed; the value itself is
// no time of day.
double SecondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PageRate::Page(const std::string& region, int page) {
  const double now = SecondsNow();
  // A new region, or a page number that goes back, starts a new transfer. Its first page adds no
  // sample and only sets the point from which the next step is timed.
  if (region != region_ || page < page_) {
    region_ = region;
    rate_ = RateEstimate(5);
  } else if (page > page_) {
    // Skipped pages share the time: going from page 4 to page 6 in 3 s adds 1.5 s a page. The
    // divisor is at least 1 in this branch.
    rate_.Add((now - at_) / (page - page_));
  } else {
    return;  // the same page sent again: its time goes to the next step
  }
  page_ = page;
  at_ = now;
}

std::string PageRate::Eta(int pagesLeft) const {
  const auto left = rate_.SecondsFor(pagesLeft);
  return left ? " ETA " + FormatSpan(*left) : std::string();
}

const char* BoardEndName(BoardEnd end) {
  switch (end) {
    case BoardEnd::Passed: return "passed";
    case BoardEnd::Failed: return "failed";
    case BoardEnd::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumeration, which is then named as a failure and never as
  // a pass.
  return "failed";
}

// A port's place in `ports` is the index that the other calls take, and they do not check it. The
// list keeps its size after this.
StationStatus::StationStatus(std::vector<std::string> ports) : start_(std::chrono::steady_clock::now()) {
  for (std::string& name : ports) {
    Port port;
    port.Name = std::move(name);
    ports_.push_back(std::move(port));
  }
}

void StationStatus::Waiting(std::size_t port) {
  std::lock_guard lock(mutex_);
  ports_[port].Now = State::Waiting;
}

void StationStatus::BoardBegins(std::size_t port, int board) {
  std::lock_guard lock(mutex_);
  Port& p = ports_[port];
  p.Now = State::Running;
  p.Board = board;
  p.Region.clear();
  // Without this, the last board's pages would show until this one's first Page call; with zero
  // pages Lines says "connecting".
  p.Page = p.Pages = 0;
  p.Began = std::chrono::steady_clock::now();
}

void StationStatus::Page(std::size_t port, std::string_view region, int page, int pages) {
  std::lock_guard lock(mutex_);
  Port& p = ports_[port];
  p.Region = std::string(region);
  p.Page = page;
  p.Pages = pages;
}

// Counts the board and keeps its end for later lines, but leaves the port's state alone: it stays
// Running until the next call that sets one. The board number stays too, so that Lines can name
// the board that ended.
void StationStatus::BoardEnds(std::size_t port, BoardEnd end, double seconds) {
  std::lock_guard lock(mutex_);
  Port& p = ports_[port];
  p.Last = end;
  p.HasLast = true;
  switch (end) {
    case BoardEnd::Passed:
      ++p.Done.Passed;
      // Only whole runs make the rate: a failure ends early.
      p.Boards.Add(seconds);
      break;
    case BoardEnd::Failed: ++p.Done.Failed; break;
    case BoardEnd::Interrupted: ++p.Done.Interrupted; break;
  }
}

void StationStatus::Leaving(std::size_t port, const std::string& needs, double waited) {
  std::lock_guard lock(mutex_);
  Port& p = ports_[port];
  p.Now = State::Leaving;
  p.Needs = needs;
  p.Waited = waited;
}

void StationStatus::LockRefused(std::size_t port, const std::string& why) {
  std::lock_guard lock(mutex_);
  Port& p = ports_[port];
  // Board is left as it was, so a refused lock uses up no number and the next wait still names the
  // same board.
  p.Now = State::LockRefused;
  p.Refused = why;
}

void StationStatus::Ended(std::size_t port) {
  std::lock_guard lock(mutex_);
  ports_[port].Now = State::Ended;
}

StationStatus::Counts StationStatus::PortCounts(std::size_t port) const {
  std::lock_guard lock(mutex_);
  return ports_[port].Done;
}

StationStatus::Counts StationStatus::Total() const {
  std::lock_guard lock(mutex_);
  Counts total;
  for (const Port& p : ports_) {
    total.Passed += p.Done.Passed;
    total.Failed += p.Done.Failed;
    total.Interrupted += p.Done.Interrupted;
  }
  return total;
}

std::vector<std::string> StationStatus::Lines() const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Summed here and not through Total(), which would lock mutex_ a second time on this thread; the
  // mutex is not recursive.
  Counts total;
  std::size_t width = 0;
  for (const Port& p : ports_) {
    total.Passed += p.Done.Passed;
    total.Failed += p.Done.Failed;
    total.Interrupted += p.Done.Interrupted;
    width = std::max(width, p.Name.size());
  }
  const int boards = total.Passed + total.Failed + total.Interrupted;
  const double running = std::chrono::duration<double>(now - start_).count();
  char head[160];
  std::snprintf(head, sizeof head, "Station: %d passed, %d failed", total.Passed, total.Failed);
  std::string header = head;
  if (total.Interrupted > 0) header += ", " + std::to_string(total.Interrupted) + " interrupted";
  // Failed and interrupted boards count here too: two passed and one failed are enough, but only
  // once the station has also run for 60 s.
  if (boards >= kRateAfterBoards && running >= kRateAfterSeconds) {
    std::snprintf(head, sizeof head, ", %.0f boards/h", PerHour(static_cast<std::size_t>(boards), running));
    header += head;
  }
  std::vector<std::string> lines{header};
  for (const Port& p : ports_) {
    std::string line = p.Name + std::string(width - p.Name.size() + 2, ' ');
    const std::string last =
        p.HasLast ? "board " + std::to_string(p.Board) + " " + BoardEndName(p.Last) : std::string();
    switch (p.Now) {
      case State::Waiting:
        // Board is the last one begun, 0 at the start, so the first wait reads "waiting for board
        // 1".
        line += "waiting for board " + std::to_string(p.Board + 1);
        if (!last.empty()) line += " (" + last + ")";
        break;
      case State::Running: {
        line += "board " + std::to_string(p.Board) + ": ";
        line += p.Pages > 0 ? p.Region + " " + std::to_string(p.Page) + "/" + std::to_string(p.Pages) : "connecting";
        // Measured at each drawing from the board's start, so the time left can move between two
        // Page calls. The estimate rests on this port's own passed boards.
        const double elapsed = std::chrono::duration<double>(now - p.Began).count();
        if (const auto left = p.Boards.SecondsLeft(elapsed)) line += ", ETA " + FormatSpan(*left);
        break;
      }
      case State::Leaving:
        // FormatSpan rounds up, so the wait is floored first: 4.7 s shows as 0:04, not 0:05.
        line += last + ", waiting " + FormatSpan(std::floor(p.Waited)) + " for it to leave (needs " + p.Needs + ")";
        break;
      case State::LockRefused:
        line += "waiting for its run lock, " + p.Refused;
        break;
      case State::Ended: line += "ended" + (last.empty() ? std::string() : " (" + last + ")"); break;
    }
    std::snprintf(head, sizeof head, "  [%d passed, %d failed]", p.Done.Passed, p.Done.Failed);
    lines.push_back(line + head);
  }
  return lines;
}

}  // namespace vireo::cli
