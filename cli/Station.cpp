#include "cli/Station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/BoardTrigger.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/PortLock.h"
#include "cli/RunOutput.h"
#include "cli/SettingsFile.h"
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

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

class Station {
 public:
  Station(const DeviceOptions& options, const DeviceStages& stages, const BoardFileFacts& fileFacts, RunOutput& out,
          StationStatus& status, const std::string& trigger, EnterPresses* presses, std::vector<bool> lockedThroughout)
      : lockedThroughout_(std::move(lockedThroughout)),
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
    const auto note = [this, &name](const std::string& why) {
      out_.Error("vireo-boot: port " + name + " cannot be opened (" + why + "); still waiting for a board\n");
    };
    std::unique_ptr<BoardTrigger> trigger = trigger_ == "answer" ? MakeAnswerTrigger(name, options_.Speed, note)
                                            : trigger_ == "plug" ? MakePlugTrigger(name)
                                                                 : MakeEnterTrigger(*presses_, index);
    int board = 0;
    // A board is never run without its record: once one could not be
    // written, no port begins another.
    const auto ends = [this] { return StopAskedNow() || logFailed_; };
    while (options_.Count <= 0 || board < options_.Count) {
      status_.Waiting(index);
      out_.RedrawStatus();
      if (!trigger->WaitForBoard(ends) || ends()) break;
      ++board;
      out_.SetBoard(index, board);
      status_.BoardBegins(index, board);
      const DeviceResult result = RunBoard(index, board);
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
      status_.Leaving(index);
      out_.RedrawStatus();
      trigger->WaitForLeave(ends);
    }
    status_.Ended(index);
    out_.SetBoard(index, 0);
  }

  // True once a board's record could not be written.
  bool LogFailed() const { return logFailed_; }

 private:
  DeviceResult RunBoard(std::size_t index, int board) {
    const std::string& name = options_.Ports[index];
    // The answer and enter stations hold the lock of every port that existed
    // at the start; a port that did not (a plugged board's, an adapter
    // plugged in later) has its lock taken now, for the board's run.
    PortLock lock;
    if (!lockedThroughout_[index] && !lock.Take(name)) {
      out_.Error("vireo-boot: port " + name + " is " + lock.Why() + "; nothing was sent to the board\n");
      DeviceResult refused;
      refused.Port = name;
      refused.End = OutcomeOf(CommandResult::DeviceFailed, 0);
      refused.Regions = stages_.Regions;
      return refused;
    }
    return RunOnePort(out_, index, options_, stages_, fileFacts_, board, logFailed_);
  }

  // Ports whose lock the station holds from its start to its end.
  const std::vector<bool> lockedThroughout_;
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

  // Held for the whole station, as a run on several ports holds them: the
  // answer trigger talks to the port between boards too.
  PortLocks locks;
  std::vector<bool> lockedThroughout(options.Ports.size(), false);
  if (trigger != "plug") {
    for (std::size_t i = 0; i < options.Ports.size(); ++i) {
      const std::string& name = options.Ports[i];
      // A port that opens no device now has no lock to take yet.
      lockedThroughout[i] = !PortLockName(name).empty();
      std::string why;
      if (!locks.Take(name, why)) {
        out.Error("vireo-boot: port " + name + " is " + why + "; nothing was sent to any device\n");
        return end(kExitUsage);
      }
    }
  }

  StationStatus status(options.Ports);
  if (statusShown) {
    out.ShowStatus([&status] { return status.Lines(); },
                   [&status](std::size_t port, std::string_view region, int page, int pages) {
                     status.Page(port, region, page, pages);
                   });
  }
  std::unique_ptr<EnterPresses> presses;
  if (trigger == "enter") {
    presses = std::make_unique<EnterPresses>(options.Ports.size());
    presses->Start();
  }

  Station run(options, stages, fileFacts, out, status, trigger, presses.get(), std::move(lockedThroughout));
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
