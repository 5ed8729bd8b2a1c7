#include "cli/MultiPortRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Format.h"
#include "base/AnswerDelays.h"
#include "serial/PortCommandScope.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/JsonEvents.h"
#include "cli/PortDiagnostics.h"
#include "station/PortLocks.h"
#include "cli/RunOutput.h"
#include "cli/Subcommands.h"
#include "serial/Tcomsocket.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

namespace {

// One port's stand-in for the window, on the port's own thread.
class PortHost final : public CommandHost {
 public:
  PortHost(RunOutput& out, std::size_t index, const DeviceOptions& options)
      : out_(out), index_(index), options_(options) {}

  void AppendLog(const std::string& line) override { out_.Log(index_, line); }
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return out_.PortName(index_); }
  std::string SpeedText() override { return options_.Speed; }
  bool WithConfirmation() override { return options_.Programmer != "lira17"; }
  void SetProgressMax(int max) override { pages_ = max; }
  void SetProgressPosition(int position) override { out_.Progress(index_, region_, position + 1, pages_); }
  bool CancelRequested() override { return InterruptSignal() != 0; }
  void RegionBegins(std::string_view region) override { region_ = std::string(region); }
  void RegionEnds(std::string_view, bool accepted) override {
    if (accepted) ++regionsSent_;
  }
  void PageAttemptFailed() override { ++failedAttempts_; }
  void AnswerTimed(std::uint32_t beyondLineTimeUs) override { answers_.Add(beyondLineTimeUs); }
  void AnswerWithoutWorkTimed(std::uint32_t beyondLineTimeUs) override { answersWithoutWork_.Add(beyondLineTimeUs); }
  bool TraceStep(std::string_view label, bool outcome) override {
    if (options_.Trace) {
      out_.Error(out_.PortName(index_) + ": trace: " + std::string(label) + ": " + (outcome ? "ok" : "failed") + "\n");
    }
    return outcome;
  }
  void TraceNote(std::string_view text) override {
    if (options_.Trace) out_.Error(out_.PortName(index_) + ": trace: " + std::string(text) + "\n");
  }
  void TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) override {
    if (!options_.Trace) return;
    std::string line = out_.PortName(index_) + ": trace: " + std::string(label) + " " + std::to_string(count) + " bytes:";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && i % 32 == 0) line += "\n      ";
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      line += hex;
    }
    out_.Error(line + "\n");
  }

  int RegionsSent() const { return regionsSent_; }
  int FailedAttempts() const { return failedAttempts_; }
  const AnswerDelays& Answers() const { return answers_; }
  const AnswerDelays& AnswersWithoutWork() const { return answersWithoutWork_; }

 private:
  RunOutput& out_;
  std::size_t index_;
  const DeviceOptions& options_;
  std::string region_;
  int pages_ = 0;
  int regionsSent_ = 0;
  int failedAttempts_ = 0;
  AnswerDelays answers_;
  AnswerDelays answersWithoutWork_;
};

}  // namespace

DeviceResult RunOnePort(RunOutput& out, std::size_t index, const DeviceOptions& options, const DeviceStages& stages,
                        const BoardFileFacts& fileFacts, int board, std::atomic<bool>& logFailed) {
  const auto start = std::chrono::steady_clock::now();
  PortHost host(out, index, options);
  const std::unique_ptr<TickClock> clock = NewSystemClock();
  TCOMSocket port;
  port.Clock = clock.get();
  bool waitCut = false;
  port.WaitsEnd = [&waitCut] { return waitCut = InterruptInsisted(); };
  port.LineTimeCheckSetting = options.LineTimeCheckSetting;
  std::optional<BoardRunFacts> facts;
  if (options.Log != nullptr) {
    facts.emplace(host, options.Command);
    facts->SetFile(fileFacts);
  }
  CommandHost& runHost = facts ? static_cast<CommandHost&>(*facts) : host;
  CommandContext ctx{runHost, port, *clock};
  const bool withConfirmation = host.WithConfirmation();
  CommandResult result =
      RunInExceptionScope(runHost, &port, [&] { return stages.RunOnDevice(ctx, withConfirmation); });
  // A wait for the device that a second Ctrl-C cut short is no failure of it.
  if (result == CommandResult::DeviceFailed && waitCut) result = CommandResult::Interrupted;
  std::ostringstream why;
  if (result == CommandResult::DeviceFailed) PrintPortFailure(port, why, host.Answers().Count() == 0);
  PrintSlowAnswers(out.PortName(index), host.AnswersWithoutWork(), host.Answers(), why);
  if (!why.str().empty()) out.Error(why.str());
  DeviceResult done;
  done.Port = out.PortName(index);
  done.End = OutcomeOf(result, InterruptSignal());
  done.RegionsSent = host.RegionsSent();
  done.Regions = stages.Regions;
  done.FailedAttempts = host.FailedAttempts();
  done.AnswerDelayMedianUs = host.Answers().MedianUs();
  done.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (facts) {
    std::string error;
    const BoardRecord record = facts->Record(result, done.End.ExitStatus, options.Operator, board);
    if (!options.Log->Append(record, error)) {
      out.Error("vireo-boot: port " + done.Port + ": " + error + "; the board's record (" + record.Outcome +
                ") is missing\n");
      logFailed = true;
    }
  }
  return done;
}

namespace {

// A port whose thread could not be started: a failure with nothing sent.
DeviceResult PortNotStarted(RunOutput& out, std::size_t index, const DeviceStages& stages, const std::string& why) {
  out.Error("vireo-boot: port " + out.PortName(index) + ": cannot start its run: " + why + "\n");
  DeviceResult failed;
  failed.Port = out.PortName(index);
  failed.End = OutcomeOf(CommandResult::DeviceFailed, 0);
  failed.Regions = stages.Regions;
  return failed;
}

void PrintSummary(RunOutput& out, const std::vector<DeviceResult>& results) {
  const std::vector<std::string> heads = {"Port", "Outcome", "Regions sent", "Failed attempts", "Seconds"};
  std::vector<std::vector<std::string>> rows;
  for (const DeviceResult& r : results) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.Seconds);
    rows.push_back({r.Port, r.End.Name, std::to_string(r.RegionsSent) + "/" + std::to_string(r.Regions),
                    std::to_string(r.FailedAttempts), seconds});
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < heads.size(); ++c) {
    std::size_t w = heads[c].size();
    for (const auto& row : rows) w = std::max(w, row[c].size());
    widths.push_back(w + 2);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) text += c + 1 < cells.size() ? Padded(cells[c], widths[c]) : cells[c];
    return text;
  };
  out.Text("");
  out.Text(line(heads));
  for (const auto& row : rows) out.Text(line(row));

  std::vector<std::string> failed;
  for (const DeviceResult& r : results) {
    if (r.End.ExitStatus != kExitOk) failed.push_back(r.Port);
  }
  std::string verdict = std::to_string(results.size() - failed.size()) + " of " + std::to_string(results.size()) +
                        (results.size() == 1 ? " device" : " devices") + " succeeded";
  if (!failed.empty()) {
    verdict += "; failed: ";
    for (std::size_t i = 0; i < failed.size(); ++i) verdict += (i > 0 ? ", " : "") + failed[i];
  }
  out.Text(verdict + ".");
}

}  // namespace

bool PortGivenTwice(const DeviceOptions& options) {
  const std::string repeated = station::RepeatedPort(options.Ports);
  if (repeated.empty()) return false;
  std::fprintf(stderr, "vireo-boot: port %s is given twice (each device needs a port of its own)\n", repeated.c_str());
  return true;
}

namespace {

// The file's reading, whose lines go to the run's output; the record's facts
// of the file come from the very bytes read, which every port then sends.
class FileReadingHost final : public CommandHost {
 public:
  FileReadingHost(RunOutput& out, bool firmwarePackage, BoardFileFacts& facts)
      : lines_(out), firmwarePackage_(firmwarePackage), facts_(facts) {}
  void AppendLog(const std::string& line) override { lines_.AppendLog(line); }
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }
  void FileRead(const std::string& path, const RegionBuffer& file) override {
    facts_ = BoardFileFactsOf(path, file, firmwarePackage_);
  }

 private:
  RunFileHost lines_;
  bool firmwarePackage_;
  BoardFileFacts& facts_;
};

}  // namespace

bool ReadFileOnce(RunOutput& out, const DeviceOptions& options, const DeviceStages& stages, BoardFileFacts& fileFacts) {
  fileFacts = BoardFileFacts{options.File, {}, {}, {}};
  FileReadingHost fileHost(out, options.Command == kUpgradeCommandName, fileFacts);
  const CommandResult read = RunInExceptionScope(
      fileHost, [&] { return stages.ReadFile(fileHost) ? CommandResult::Succeeded : CommandResult::FileError; });
  return read == CommandResult::Succeeded;
}

int RunOnPorts(const DeviceOptions& options, const DeviceStages& stages) {
  if (PortGivenTwice(options)) return kExitUsage;
  InstallInterruptHandlers();
  const bool bars = !options.Quiet && StderrTakesProgressBars();
  RunOutput out(options.Ports, options.Json, bars);
  const auto end = [&](int status) {
    out.Event(EndEvent(out.Time(), OutcomeOfExitStatus(status)));
    return status;
  };

  // The file, once for every port, before any port is touched.
  BoardFileFacts fileFacts;
  if (!ReadFileOnce(out, options, stages, fileFacts)) return end(kExitFileError);
  std::atomic<bool> logFailed{false};

  station::PortLocks locks;
  for (const std::string& name : options.Ports) {
    std::string why;
    if (!locks.Take(name, why)) {
      out.Error("vireo-boot: port " + name + " is " + why + "; nothing was sent to any device\n");
      return end(kExitUsage);
    }
  }

  std::vector<DeviceResult> results(options.Ports.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < options.Ports.size(); ++i) {
      try {
        threads.emplace_back([&, i] {
          results[i] = RunOnePort(out, i, options, stages, fileFacts, 1, logFailed);
          out.Event(ResultEvent(out.Time(), results[i]));
        });
      } catch (const std::system_error& e) {
        // No thread for this port (the system is out of threads or memory):
        // the port fails before anything is sent to it; the others go on.
        results[i] = PortNotStarted(out, i, stages, e.what());
        out.Event(ResultEvent(out.Time(), results[i]));
      }
    }
    for (std::thread& t : threads) t.join();
  }

  if (options.Ports.size() > 1) PrintSummary(out, results);
  if (const int signal = InterruptSignal(); signal != 0 &&
      std::any_of(results.begin(), results.end(), [](const DeviceResult& r) { return r.End.ExitStatus != kExitOk; })) {
    out.Error(std::string("vireo-boot: interrupted by ") + InterruptSignalName(signal) +
              "; the transfers were stopped and the ports closed\n");
    return end(InterruptExitStatus(signal));
  }
  const bool allDone =
      std::all_of(results.begin(), results.end(), [](const DeviceResult& r) { return r.End.ExitStatus == kExitOk; });
  // Every board done, but a record missing: the run did not do all it must.
  if (allDone && logFailed) return end(kExitFileError);
  return end(allDone ? kExitOk : kExitDeviceFailed);
}

}  // namespace vireo::cli
