#include "cli/Station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/BoardLog.h"
#include "base/Format.h"
#include "cli/BoardTrigger.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/PortLocks.h"
#include "cli/RunOutput.h"
#include "cli/SettingsFile.h"
#include "cli/StationPage.h"
#include "cli/Subcommands.h"
#include "serial/PortCommandScope.h"
#include "serial/PortLock.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

namespace {

// How often the status on the terminal is redrawn while nothing else moves.
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);

bool StopAskedNow() { return InterruptSignal() != 0; }

BoardEnd EndOf(const DeviceResult& result) {
  if (result.End.ExitStatus == kExitOk) return BoardEnd::Passed;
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

// The run lock of one port of the station, following the device that its
// name opens: a /dev/serial/by-id/... link that points at another ttyUSBn
// later, or an adapter plugged in later, has its board upgraded under the
// lock of the device actually opened, and the old device's lock let go.
class FollowedLock {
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

class Station {
 public:
  Station(const DeviceOptions& options, const DeviceStages& stages, const BoardFileFacts& fileFacts, RunOutput& out,
          StationStatus& status, const std::string& trigger, EnterPresses* presses, std::vector<FollowedLock> locks)
      : locks_(std::move(locks)),
        options_(options),
        stages_(stages),
        fileFacts_(fileFacts),
        out_(out),
        status_(status),
        trigger_(trigger),
        presses_(presses) {}

  // The loop of port `index`, on its own thread.
  void RunPort(std::size_t index) {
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
      out_.RedrawStatus();
      return false;
    };
    std::unique_ptr<BoardTrigger> trigger =
        trigger_ == "answer" ? MakeAnswerTrigger(name, options_.Speed, note, followLock)
        : trigger_ == "plug" ? MakePlugTrigger(name)
                             : MakeEnterTrigger(*presses_, index);
    int board = 0;
    // A board is never run without its record: once one could not be
    // written, no port begins another.
    const auto ends = [this] { return StopAskedNow() || logFailed_; };
    while (options_.Count <= 0 || board < options_.Count) {
      if (refusedWhy.empty()) status_.Waiting(index);
      out_.RedrawStatus();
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
      const DeviceResult result = RunOnePort(out_, index, options_, stages_, fileFacts_, board, logFailed_);
      // A plugged board's adapter goes with it: its lock is taken per board.
      if (trigger_ == "plug") locks_[index].Release();
      trigger->BoardDone();
      const BoardEnd end = EndOf(result);
      status_.BoardEnds(index, end, result.Seconds);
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

  // True once a board's record could not be written.
  bool LogFailed() const { return logFailed_; }

 private:
  // Waits for board `board` to leave port `index`; the status shows how long
  // the port has waited, and a board that stays is said on stdout after
  // kLeaveNoticeAfter seconds, then every kLeaveNoticeEvery: a quick swap
  // (the next board put in before the port saw what it needs) looks as if
  // the board never left.
  void WaitForLeave(std::size_t index, int board, BoardTrigger& trigger, const std::function<bool()>& ends) {
    const std::string& name = options_.Ports[index];
    const std::string needs = trigger.LeaveNeeds();
    double nextNotice = kLeaveNoticeAfter;
    status_.Leaving(index, needs, 0);
    out_.RedrawStatus();
    trigger.WaitForLeave(ends, [&](double waited) {
      status_.Leaving(index, needs, waited);
      out_.RedrawStatus();
      if (waited < nextNotice) return;
      nextNotice = (std::floor(waited / kLeaveNoticeEvery) + 1) * kLeaveNoticeEvery;
      out_.Text(name + ": Waiting for board " + std::to_string(board) + " to leave: it " + trigger.StillThere() +
                " after " + FormatSpan(std::floor(waited)) + "; the next board counts after " + needs + ".");
    });
  }

  std::vector<FollowedLock> locks_;
  const DeviceOptions& options_;
  const DeviceStages& stages_;
  const BoardFileFacts& fileFacts_;
  RunOutput& out_;
  StationStatus& status_;
  std::string trigger_;
  EnterPresses* presses_;
  std::atomic<bool> logFailed_{false};
};

void PrintSummary(RunOutput& out, const DeviceOptions& options, const StationStatus& status) {
  std::size_t width = 4;
  for (const std::string& port : options.Ports) width = std::max(width, port.size());
  out.Text("");
  out.Text(Padded("Port", width + 2) + "Passed  Failed  Interrupted");
  for (std::size_t i = 0; i < options.Ports.size(); ++i) {
    const StationStatus::Counts c = status.PortCounts(i);
    out.Text(Padded(options.Ports[i], width + 2) + Padded(std::to_string(c.Passed), 8) +
             Padded(std::to_string(c.Failed), 8) + std::to_string(c.Interrupted));
  }
  const StationStatus::Counts total = status.Total();
  out.Text("Station: " + std::to_string(total.Passed) + " passed, " + std::to_string(total.Failed) + " failed, " +
           std::to_string(total.Interrupted) + " interrupted.");
}

}  // namespace

std::string StationTrigger(const DeviceOptions& options) {
  if (!options.Trigger.empty()) return options.Trigger;
  return options.Programmer == "lira17" ? "enter" : "answer";
}

std::string StationUsageError(const DeviceOptions& options) {
  if (const std::string why = ServeUsageError(options); !why.empty()) return why;
  if (!options.Watch) {
    if (!options.Trigger.empty()) return "--trigger needs --watch";
    if (options.Count >= 0) return "--count needs --watch";
    return {};
  }
  if (options.Programmer == "lira17" && StationTrigger(options) == "answer")
    return "--trigger answer cannot work with --programmer lira17 (nothing is read back there); use enter";
  return {};
}

int RunStation(const DeviceOptions& options, const DeviceStages& stages) {
  if (PortGivenTwice(options)) return kExitUsage;
  const std::string trigger = StationTrigger(options);
  InstallInterruptHandlers();
  const bool statusShown = !options.Quiet && StderrTakesProgressBars();
  RunOutput out(options.Ports, options.Json, statusShown);
  const auto end = [&](int status) {
    out.Event(EndEvent(out.Time(), OutcomeOfExitStatus(status)));
    return status;
  };

  BoardFileFacts fileFacts;
  if (!ReadFileOnce(out, options, stages, fileFacts)) return end(kExitFileError);

  // The page listens before any port is touched: an address in use is a
  // wrong command line, not a station without its page.
  std::unique_ptr<web::StationPageServer> shownPage;
  if (!options.Serve.empty()) {
    std::string why;
    shownPage = ListenForStationPage(options, SettingsFileName(), why);
    if (!shownPage) {
      out.Error("vireo-boot: " + why + "; nothing was sent to any device\n");
      return end(kExitUsage);
    }
    out.Error("vireo-boot: station page at " + shownPage->Url() + "\n");
  }

  // Held for the whole station, as a run on several ports holds them: the
  // answer trigger talks to the port between boards too. Each then follows
  // its port's device (FollowedLock); a port that opens no device now has
  // no lock to take yet.
  std::vector<FollowedLock> locks(options.Ports.size());
  if (trigger != "plug") {
    PortLocks taken;
    std::vector<std::string> keys;
    for (const std::string& name : options.Ports) {
      keys.push_back(PortDeviceKey(name));
      std::string why;
      if (!taken.Take(name, why)) {
        out.Error("vireo-boot: port " + name + " is " + why + "; nothing was sent to any device\n");
        return end(kExitUsage);
      }
    }
    std::vector<PortLock> held = taken.HandOver();
    for (std::size_t i = 0; i < held.size() && i < locks.size(); ++i) {
      if (held[i].Held()) locks[i] = FollowedLock(std::move(held[i]), keys[i]);
    }
  }

  StationStatus status(options.Ports,
                       {options.Command, options.File, fileFacts.Sha256, fileFacts.DeviceId,
                        options.Operator.empty() ? LoginName() : options.Operator});
  // The status hears every page and log line, drawn or not: its other
  // viewers read it too.
  out.ShowStatus([&status] { return status.Lines(); },
                 [&status](std::size_t port, std::string_view region, int page, int pages) {
                   status.Page(port, region, page, pages);
                 });
  out.HearPortLines([&status](std::size_t port, const std::string& line) { status.LogLine(port, line); });
  if (shownPage) shownPage->Serve(status);
  std::unique_ptr<EnterPresses> presses;
  if (trigger == "enter") {
    presses = std::make_unique<EnterPresses>(options.Ports.size());
    presses->Start();
  }

  Station run(options, stages, fileFacts, out, status, trigger, presses.get(), std::move(locks));
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options.Ports.size(); ++i) {
    try {
      {
        std::lock_guard lock(mutex);
        ++running;
      }
      threads.emplace_back([&, i] {
        run.RunPort(i);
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
      out.Error("vireo-boot: port " + options.Ports[i] + ": cannot start its station: " + e.what() + "\n");
      status.BoardEnds(i, BoardEnd::Failed, 0);
      status.Ended(i);
    }
  }
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      ended.wait_for(lock, kStatusPeriod);
      lock.unlock();
      out.RedrawStatus();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  if (presses) presses->Stop();
  // The page's viewers see the station's end before it goes.
  if (shownPage) shownPage->Stop();

  PrintSummary(out, options, status);
  const StationStatus::Counts total = status.Total();
  if (const int signal = InterruptSignal(); signal != 0 && total.Interrupted > 0) {
    out.Error(std::string("vireo-boot: interrupted by ") + InterruptSignalName(signal) +
              "; the boards under way were stopped and the ports closed\n");
    return end(InterruptExitStatus(signal));
  }
  if (total.Interrupted > 0) return end(kExitDeviceFailed);
  if (total.Failed > 0) return end(kExitDeviceFailed);
  return end(run.LogFailed() ? kExitFileError : kExitOk);
}

int RunDeviceCommandAsAsked(DeviceOptions& options, const char* commandName, const DeviceStages& stages,
                            const std::function<CommandResult(CommandContext&)>& onePort) {
  options.Port = options.Ports.front();
  if (const std::string why = StationUsageError(options); !why.empty()) {
    std::fprintf(stderr, "vireo-boot: %s\n", why.c_str());
    return static_cast<int>(kExitUsage);
  }
  if (const std::string why = ResolveLineTimeCheck(options, SettingsFileName()); !why.empty()) {
    std::fprintf(stderr, "vireo-boot: %s; nothing was sent to the device\n", why.c_str());
    return static_cast<int>(kExitUsage);
  }
  std::optional<BoardLog> log;
  if (const int refused = OpenBoardLog(options, commandName, log); refused != kExitOk) return refused;
  if (options.Watch) return RunStation(options, stages);
  if (!options.SinglePlainRun()) return RunOnPorts(options, stages);
  return RunDeviceCommand(options, onePort);
}

}  // namespace vireo::cli
