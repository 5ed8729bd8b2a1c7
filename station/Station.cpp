#include "station/Station.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "serial/PortLock.h"
#include "station/PortLocks.h"

namespace vireo::station {

namespace {

// How often the front end hears of the status while nothing else moves (its
// clock).
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);

BoardEnd EndOf(const DeviceResult& result) {
  if (result.End.ExitStatus == 0) return BoardEnd::Passed;
  if (result.End.Name == "interrupted") return BoardEnd::Interrupted;
  return BoardEnd::Failed;
}

// A port's first word that its board has not left comes after this long
// (a board that left needs the restart pause and 1 s of silence, about
// 1.5 s), then once every kLeaveNoticeEvery.
constexpr double kLeaveNoticeAfter = 5;
constexpr double kLeaveNoticeEvery = 60;
// A port whose run lock another run holds tries again after this pause.
constexpr auto kLockRetryPause = std::chrono::seconds(1);

}  // namespace

// The run lock of one port of the station, following the device that its
// name opens: a /dev/serial/by-id/... link that points at another ttyUSBn
// later, or an adapter plugged in later, has its board upgraded under the
// lock of the device actually opened, and the old device's lock let go.
class Station::FollowedLock {
 public:
  FollowedLock() = default;
  FollowedLock(PortLock held, std::string key) : lock_(std::move(held)), key_(std::move(key)) {}

  // Holds the lock of the device that `name` opens now (true), or none when
  // the name opens no device (true: its connection then fails and says why);
  // false when another run holds it or it is refused, with the reason in
  // `why` ("held by another Vireo Boot Loader run (...)").
  bool Follow(const std::string& name, std::string& why) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string key = PortDeviceKey(name);
      if (lock_.Held() && key == key_) return true;
      lock_.Release();
      key_.clear();
      if (key.empty()) return true;
      PortLock fresh;
      if (!fresh.Take(name)) {
        why = fresh.Why();
        return false;
      }
      // The name moved to another device while the lock was taken: again.
      if (PortDeviceKey(name) != key) continue;
      lock_ = std::move(fresh);
      key_ = key;
      return true;
    }
    why = "moving between devices";
    return false;
  }
  void Release() {
    lock_.Release();
    key_.clear();
  }

 private:
  PortLock lock_;
  std::string key_;  // the device the held lock is of
};

Station::Station(StationOptions options, RunSink& out, StationStatus& status, RunBoard runBoard, StopAsked stop,
                 EnterPresses* presses)
    : options_(std::move(options)),
      out_(out),
      status_(status),
      runBoard_(std::move(runBoard)),
      stop_(std::move(stop)),
      presses_(presses),
      locks_(options_.Ports.size()) {}

Station::~Station() = default;

void Station::RunPort(std::size_t index) {
  const std::string& name = options_.Ports[index];
  const auto note = [this, index, &name](const std::string& why) {
    status_.CannotOpen(index, why);
    if (why.empty()) return;
    out_.Error("vireo-boot: port " + name + " cannot be opened (" + why + "); still waiting for a board\n");
  };
  std::string refusedWhy;  // the lock refusal last told, empty while the lock is had
  // The lock of the device the port opens now; a refusal is told once
  // each time its reason changes, and the port waits and tries again.
  const auto followLock = [this, index, &name, &refusedWhy] {
    std::string why;
    if (locks_[index].Follow(name, why)) {
      if (!refusedWhy.empty()) status_.Waiting(index);
      refusedWhy.clear();
      return true;
    }
    if (why != refusedWhy) {
      out_.Error("vireo-boot: port " + name + " is " + why +
                 "; no board is run on it until its run lock is free (tried again every second)\n");
      refusedWhy = why;
    }
    status_.LockRefused(index, why);
    out_.StatusChanged();
    return false;
  };
  std::unique_ptr<BoardTrigger> trigger =
      options_.Trigger == "answer" ? MakeAnswerTrigger(name, options_.Speed, note, followLock)
      : options_.Trigger == "plug" ? MakePlugTrigger(name)
                                   : MakeEnterTrigger(*presses_, index);
  int board = 0;
  // A board is never run without its record: once one could not be
  // written, no port begins another.
  const auto ends = [this] { return stop_() || logFailed_; };
  while (options_.Count <= 0 || board < options_.Count) {
    if (refusedWhy.empty()) status_.Waiting(index);
    out_.StatusChanged();
    if (!trigger->WaitForBoard(ends) || ends()) break;
    // A refused lock is no board: nothing was sent, nothing is counted,
    // and the port looks again after a pause (never waiting for a board
    // it did not touch to leave).
    if (!followLock()) {
      SleepUntil(std::chrono::steady_clock::now() + kLockRetryPause, ends);
      continue;
    }
    ++board;
    out_.SetBoard(index, board);
    status_.BoardBegins(index, board);
    const DeviceResult result = runBoard_(index, board, logFailed_);
    // A plugged board's adapter goes with it: its lock is taken per board.
    if (options_.Trigger == "plug") locks_[index].Release();
    trigger->BoardDone();
    if (result.PortStops) {
      // Nothing was sent to this board (its serial numbers are used up): no
      // board is counted, and the port takes no more.
      status_.NoBoardRun(index, board - 1, "No serial number is left for a board.");
      out_.Text(name + ": no serial number is left; the port takes no further board.");
      portsStopped_ = true;
      break;
    }
    const BoardEnd end = EndOf(result);
    status_.BoardEnds(index, end, result.Seconds, {result.Failure, result.Serial, result.RecordId, result.RecordTime});
    out_.Result(index, result);
    char line[64];
    std::snprintf(line, sizeof line, "%s, %.1f s.", BoardEndName(end), result.Seconds);
    out_.Text(name + ": Board " + std::to_string(board) + " " + line);
    if (end == BoardEnd::Interrupted) break;
    if (logFailed_) {
      out_.Error("vireo-boot: port " + name + ": the board log cannot be written; the station stops before the next board\n");
      break;
    }
    if (options_.Count > 0 && board >= options_.Count) break;
    WaitForLeave(index, board, *trigger, ends);
  }
  status_.Ended(index);
  out_.SetBoard(index, 0);
}

// Waits for board `board` to leave port `index`; the status shows how long
// the port has waited, and a board that stays is said as text after
// kLeaveNoticeAfter seconds, then every kLeaveNoticeEvery: a quick swap
// (the next board put in before the port saw what it needs) looks as if
// the board never left.
void Station::WaitForLeave(std::size_t index, int board, BoardTrigger& trigger, const StopAsked& ends) {
  const std::string& name = options_.Ports[index];
  const std::string needs = trigger.LeaveNeeds();
  double nextNotice = kLeaveNoticeAfter;
  status_.Leaving(index, needs, 0);
  out_.LeaveWait(index, board, needs, 0);
  out_.StatusChanged();
  trigger.WaitForLeave(
      ends,
      [&](double waited) {
        status_.Leaving(index, needs, waited);
        out_.StatusChanged();
        if (waited < nextNotice) return;
        nextNotice = (std::floor(waited / kLeaveNoticeEvery) + 1) * kLeaveNoticeEvery;
        out_.LeaveWait(index, board, needs, std::floor(waited));
        out_.Text(name + ": Waiting for board " + std::to_string(board) + " to leave: it " + trigger.StillThere() +
                  " after " + FormatSpan(std::floor(waited)) + "; the next board needs " + needs + ".");
      },
      [&](double unwatched) {
        // Whatever is on the fixture now may be the old board or the next:
        // no guess, the operator takes it out and puts it back.
        char line[128];
        std::snprintf(line, sizeof line,
                      "could not watch the fixture for %.0f s: take the board out and put it back", unwatched);
        status_.Unwatched(index, line);
        out_.Unwatched(index, unwatched, line);
        out_.StatusChanged();
      });
}

bool Station::TakeLocks(std::string& port, std::string& why) {
  // Held for the whole station, as a run on several ports holds them: the
  // answer trigger talks to the port between boards too. Each then follows
  // its port's device (FollowedLock); a port that opens no device now has
  // no lock to take yet.
  if (options_.Trigger == "plug") return true;
  PortLocks taken;
  std::vector<std::string> keys;
  for (const std::string& name : options_.Ports) {
    keys.push_back(PortDeviceKey(name));
    if (!taken.Take(name, why)) {
      port = name;
      return false;
    }
  }
  std::vector<PortLock> held = taken.HandOver();
  for (std::size_t i = 0; i < held.size() && i < locks_.size(); ++i) {
    if (held[i].Held()) locks_[i] = FollowedLock(std::move(held[i]), keys[i]);
  }
  return true;
}

void Station::Run() {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options_.Ports.size(); ++i) {
    try {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      threads.emplace_back([&, i] {
        RunPort(i);
        {
          std::lock_guard lock(mutex);
          --running;
        }
        ended.notify_all();
      });
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mutex);
        --running;
      }
      out_.Error("vireo-boot: port " + options_.Ports[i] + ": cannot start its station: " + e.what() + "\n");
      status_.BoardEnds(i, BoardEnd::Failed, 0);
      status_.Ended(i);
    }
  }
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      ended.wait_for(lock, kStatusPeriod);
      lock.unlock();
      out_.StatusChanged();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace vireo::station
