#include "station/PortRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/AnswerDelays.h"
#include "base/MachineId.h"
#include "serial/PortCommandScope.h"
#include "serial/TickClock.h"
#include "serial/Tcomsocket.h"
#include "station/PortDiagnostics.h"
#include "upgrade/BoardRun.h"

namespace vireo::station {

namespace {

// One port's stand-in for the window, on the port's own thread.
class PortHost final : public CommandHost {
 public:
  PortHost(RunSink& out, std::size_t index, const RunOptions& options, const StopSignals& stop)
      : out_(out), index_(index), options_(options), stop_(stop) {}

  void AppendLog(const std::string& line) override {
    if (line != kPortClosedLine) lastLine_ = line;
    out_.Log(index_, line);
  }
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return options_.Ports[index_]; }
  std::string SpeedText() override { return options_.Speed; }
  bool WithConfirmation() override { return options_.Programmer != "lira17"; }
  void SetProgressMax(int max) override { pages_ = max; }
  void SetProgressPosition(int position) override { out_.Progress(index_, region_, position + 1, pages_); }
  bool CancelRequested() override { return stop_.Signal() != 0; }
  void RegionBegins(std::string_view region) override { region_ = std::string(region); }
  void RegionEnds(std::string_view, bool accepted) override {
    if (accepted) ++regionsSent_;
  }
  void PageAttemptFailed() override { ++failedAttempts_; }
  void PageAttemptBegins(int attempt, int limit) override { out_.Attempt(index_, attempt, limit); }
  void RunFailed(const BoardFailure& failure) override {
    if (!failure_.Failed()) failure_ = failure;
  }
  void AnswerTimed(std::uint32_t beyondLineTimeUs) override { answers_.Add(beyondLineTimeUs); }
  void AnswerWithoutWorkTimed(std::uint32_t beyondLineTimeUs) override { answersWithoutWork_.Add(beyondLineTimeUs); }
  bool TraceStep(std::string_view label, bool outcome) override {
    if (options_.Trace) {
      out_.Error(options_.Ports[index_] + ": trace: " + std::string(label) + ": " + (outcome ? "ok" : "failed") + "\n");
    }
    return outcome;
  }
  void TraceNote(std::string_view text) override {
    if (options_.Trace) out_.Error(options_.Ports[index_] + ": trace: " + std::string(text) + "\n");
  }
  void TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) override {
    if (!options_.Trace) return;
    std::string line = options_.Ports[index_] + ": trace: " + std::string(label) + " " + std::to_string(count) + " bytes:";
    char hex[4];
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && i % 32 == 0) line += "\n      ";
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      line += hex;
    }
    out_.Error(line + "\n");
  }

  int RegionsSent() const { return regionsSent_; }
  // Why the board failed, when it ended with `result`.
  BoardFailure FailureOf(CommandResult result) const { return FailureOfRun(result, failure_, lastLine_); }
  int FailedAttempts() const { return failedAttempts_; }
  const AnswerDelays& Answers() const { return answers_; }
  const AnswerDelays& AnswersWithoutWork() const { return answersWithoutWork_; }

 private:
  RunSink& out_;
  std::size_t index_;
  const RunOptions& options_;
  const StopSignals& stop_;
  std::string region_;
  int pages_ = 0;
  int regionsSent_ = 0;
  int failedAttempts_ = 0;
  std::string lastLine_;
  BoardFailure failure_;
  AnswerDelays answers_;
  AnswerDelays answersWithoutWork_;
};

// A board that was not run for want of its serial number: nothing was sent.
DeviceResult BoardNotRun(RunSink& out, std::size_t index, const RunOptions& options, const DeviceStages& stages,
                         const BoardSerial& serial, const StopSignals& stop) {
  DeviceResult result;
  result.Port = options.Ports[index];
  result.Regions = stages.Regions;
  if (serial.Is == BoardSerial::State::UsedUp) {
    const serials::SerialRequest& request = options.SerialNumbers->Request;
    out.Error("vireo-boot: port " + result.Port + ": the serial numbers of counter " + request.Counter +
              " are used up" + (request.Last ? " (the last is " + std::to_string(*request.Last) + ")" : std::string()) +
              "; nothing was sent to the board, and the port takes no further board\n");
    result.End = OutcomeOfExitStatus(kExitUsage);
    result.PortStops = true;
    result.Failure.Kind = std::string(kFailureSerial);
    result.Failure.Line = "No serial number is left for a board.";
  } else if (serial.Is == BoardSerial::State::Refused) {
    out.Error("vireo-boot: port " + result.Port + ": the serial numbers' store refuses the board's number (" +
              serial.Why + "); no retry mends that: nothing was sent to the board, and the port takes no further board\n");
    result.End = OutcomeOfExitStatus(kExitUsage);
    result.PortStops = true;
    result.Failure.Kind = std::string(kFailureSerial);
    result.Failure.Line = "The serial numbers' store refuses the board's number.";
  } else {
    result.End = OutcomeOf(CommandResult::Interrupted, stop.Signal());
    result.Failure.Kind = std::string(kFailureInterrupted);
    result.Failure.Line = "The run was stopped while the serial numbers' store could not be reached.";
  }
  return result;
}

// The board's record into the journal (the board log). The tests' seam
// VIREO_TEST_RECORD_PAUSE_MS (never set on a line) makes the journal that
// many milliseconds slow, so that a test can kill or stop the station
// between a board's restart and its record.
bool AppendBoardRecord(BoardLog& log, const BoardRecord& record, std::string& error) {
  if (const char* pause = std::getenv("VIREO_TEST_RECORD_PAUSE_MS"); pause != nullptr && *pause != '\0') {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(pause, nullptr, 10)));
  }
  return log.Append(record, error);
}

}  // namespace

void SettleAbandonedSerials(RunSink& out, std::size_t index, const RunOptions& options) {
  SerialPlan& plan = *options.SerialNumbers;
  if (plan.Settled.size() < options.Ports.size()) return;  // sized by the run before any port's thread
  if (plan.Settled[index] != 0) return;
  const std::string& port = options.Ports[index];
  std::vector<serials::SerialNumber> voided;
  try {
    voided = plan.Store->VoidAbandoned(StationHolder(port));
  } catch (const serials::SerialStoreError& e) {
    out.Error("vireo-boot: port " + port + ": cannot look for serial numbers left reserved by an earlier run (" +
              e.what() + "); asked again at the next board\n");
    return;
  }
  plan.Settled[index] = 1;
  for (const serials::SerialNumber& number : voided) {
    const std::string text = serials::SerialText(plan.Format, number.Value);
    out.Error("vireo-boot: port " + port + ": serial number " + text + " of counter " + number.Counter +
              " was left reserved by a run that ended during its board; it is voided\n");
    if (options.Log == nullptr) continue;
    BoardRecord record;
    record.Time = UtcTimestampNow();
    record.RecordId = NewRecordId();
    record.Station = StationName();
    record.MachineId = MachineId();
    record.Operator = options.Operator.empty() ? LoginName() : options.Operator;
    record.ToolVersion = ToolVersion();
    record.Command = options.Command;
    record.Port = port;
    record.Outcome = "interrupted";
    record.ExitStatus = kExitDeviceFailed;
    record.LastLogLine = "The run ended during this board; its serial number was voided at the port's next start.";
    record.Failure.Kind = std::string(kFailureInterrupted);
    record.Failure.Line = record.LastLogLine;
    record.Board = 0;
    record.Serial = text;
    record.SerialCounter = number.Counter;
    std::string error;
    if (!options.Log->Append(record, error)) {
      out.Error("vireo-boot: port " + port + ": " + error + "; the voided number's record is missing\n");
    } else if (options.Sender != nullptr) {
      options.Sender->Nudge();
    }
  }
}

DeviceResult RunOnePort(RunSink& out, std::size_t index, const RunOptions& options, const StopSignals& stop,
                        const DeviceStages& stages, const BoardFileFacts& fileFacts, int board,
                        std::atomic<bool>& logFailed, SerialSettler* settler) {
  const auto start = std::chrono::steady_clock::now();
  // The board's record id is made first: a serial number is reserved under it.
  const std::string recordId = NewRecordId();
  std::optional<BoardSerial> serial;
  if (options.SerialNumbers != nullptr) {
    const auto stopped = [&stop] { return stop.Signal() != 0; };
    const auto waits = [&out, index](const std::string& problem) { out.PortProblem(index, problem); };
    // What an earlier run left is settled before this run's numbers; never
    // while a number of this run's is still on its way to the store, which
    // would take it for one left behind.
    if (options.SerialNumbers->Settled.size() > index && options.SerialNumbers->Settled[index] == 0 &&
        settler != nullptr) {
      waits(SerialWaitProblem(*options.SerialNumbers));
      const bool settled = settler->WaitUntilDone(stopped);
      waits({});
      if (!settled) return BoardNotRun(out, index, options, stages, BoardSerial{}, stop);
    }
    SettleAbandonedSerials(out, index, options);
    serial = ReserveBoardSerial(out, options.Ports[index], *options.SerialNumbers, recordId, stopped, waits);
    if (serial->Is != BoardSerial::State::Reserved) return BoardNotRun(out, index, options, stages, *serial, stop);
  }
  PortHost host(out, index, options, stop);
  const std::unique_ptr<TickClock> clock = NewSystemClock();
  TCOMSocket port;
  port.Clock = clock.get();
  bool waitCut = false;
  port.WaitsEnd = [&waitCut, &stop] { return waitCut = stop.Insisted(); };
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
      RunInExceptionScope(runHost, &port, [&] {
    return stages.RunOnDevice(ctx, withConfirmation,
                              serial ? std::optional<std::uint64_t>(serial->Value) : std::nullopt);
  });
  // A wait for the device that a second Ctrl-C cut short is no failure of it.
  if (result == CommandResult::DeviceFailed && waitCut) result = CommandResult::Interrupted;
  std::ostringstream why;
  if (result == CommandResult::DeviceFailed) PrintPortFailure(port, why, host.Answers().Count() == 0);
  PrintSlowAnswers(options.Ports[index], host.AnswersWithoutWork(), host.Answers(), why);
  if (!why.str().empty()) out.Error(why.str());
  DeviceResult done;
  done.Port = options.Ports[index];
  done.End = OutcomeOf(result, stop.Signal());
  done.RegionsSent = host.RegionsSent();
  done.Regions = stages.Regions;
  done.FailedAttempts = host.FailedAttempts();
  done.AnswerDelayMedianUs = host.Answers().MedianUs();
  done.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool recorded = true;
  done.Failure = host.FailureOf(result);
  if (facts) {
    std::string error;
    BoardRecord record = facts->Record(result, done.End.ExitStatus, options.Operator, board);
    record.RecordId = recordId;
    if (serial) {
      record.Serial = serials::SerialText(options.SerialNumbers->Format, serial->Value);
      record.SerialCounter = options.SerialNumbers->Request.Counter;
    }
    done.Serial = record.Serial;
    if (!AppendBoardRecord(*options.Log, record, error)) {
      out.Error("vireo-boot: port " + done.Port + ": " + error + "; the board's record (" + record.Outcome +
                ") is missing\n");
      logFailed = true;
      recorded = false;
    } else {
      done.RecordId = recordId;
      done.RecordTime = record.Time;
      if (options.Sender != nullptr) options.Sender->Nudge();
    }
  } else if (serial) {
    done.Serial = serials::SerialText(options.SerialNumbers->Format, serial->Value);
  }
  // The number is settled once the record that names it is in the journal:
  // a run that dies between the two leaves it reserved, and the port's next
  // start finds the board's record. Without its record it stays reserved
  // (the next start settles it). The store's answer is not the board's: a
  // station hands it to the port's settler and goes on watching its fixture.
  if (serial) {
    const SerialPlan& plan = *options.SerialNumbers;
    const std::string port = options.Ports[index];
    const std::uint64_t value = serial->Value;
    if (!recorded) {
      out.Error("vireo-boot: port " + port + ": serial number " + std::to_string(value) +
                " stays reserved; the port's next start settles it\n");
    } else {
      const bool passed = result == CommandResult::Succeeded;
      std::function<void()> end = [&out, port, &plan, value, recordId, passed, signal = stop.Signal] {
        EndBoardSerial(out, port, plan, value, recordId, passed, [&signal] { return signal() != 0; });
      };
      if (settler != nullptr) {
        settler->Hand(std::move(end));
      } else {
        end();
      }
    }
  }
  return done;
}

namespace {

// A port whose thread could not be started: a failure with nothing sent.
DeviceResult PortNotStarted(RunSink& out, std::size_t index, const RunOptions& options, const DeviceStages& stages,
                            const std::string& why) {
  out.Error("vireo-boot: port " + options.Ports[index] + ": cannot start its run: " + why + "\n");
  DeviceResult failed;
  failed.Port = options.Ports[index];
  failed.End = OutcomeOf(CommandResult::DeviceFailed, 0);
  failed.Regions = stages.Regions;
  return failed;
}

// The file's reading, whose lines go to the run's output; the record's facts
// of the file come from the very bytes read, which every port then sends.
class FileReadingHost final : public CommandHost {
 public:
  // Whether the file is treated as a firmware package follows from the command's name alone, not
  // from the file's content.
  FileReadingHost(RunSink& out, const RunOptions& options, BoardFileFacts& facts)
      : lines_(out), options_(options), firmwarePackage_(options.Command == kUpgradeCommandName), facts_(facts) {}
  void AppendLog(const std::string& line) override { lines_.AppendLog(line); }
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }
  void FileRead(const std::string& path, const RegionBuffer& file) override {
    // Replaces the facts as a whole, so it has to happen before FileMayBeSent stores the signer; a
    // later call would overwrite it.
    facts_ = BoardFileFactsOf(path, file, firmwarePackage_);
  }
  // The file's signature is checked once, for every port; each board's
  // record names the signer.
  bool FileMayBeSent(const std::string& path, const RegionBuffer& file, FileSigner& signer) override {
    const bool allowed = options_.Trust.LetThrough(*this, path, file, signer);
    // Stored whether or not the file is let through; the returned value alone decides if it may be
    // sent.
    facts_.Signer = signer;
    return allowed;
  }

 private:
  RunFileHost lines_;
  const RunOptions& options_;
  bool firmwarePackage_;
  BoardFileFacts& facts_;
};

}  // namespace

bool ReadFileOnce(RunSink& out, const RunOptions& options, const DeviceStages& stages, BoardFileFacts& fileFacts) {
  // Clears what an earlier reading left and keeps the given path, so the facts still name the file
  // when the reading fails before FileRead is called.
  fileFacts = BoardFileFacts{};
  fileFacts.File = options.File;
  FileReadingHost fileHost(out, options, fileFacts);
  const CommandResult read = RunInExceptionScope(
      fileHost, [&] { return stages.ReadFile(fileHost) ? CommandResult::Succeeded : CommandResult::FileError; });
  return read == CommandResult::Succeeded;
}

std::vector<DeviceResult> RunEveryPort(RunSink& out, const RunOptions& options, const StopSignals& stop,
                                       const DeviceStages& stages, const BoardFileFacts& fileFacts,
                                       std::atomic<bool>& logFailed) {
  // Sized in full before the first thread starts: each thread writes its own element, and growing
  // the vector later would move elements under them.
  std::vector<DeviceResult> results(options.Ports.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options.Ports.size(); ++i) {
    try {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is by reference and stays valid until the joins below. The 1 is the board's number, as
      // each port runs a single board here.
      threads.emplace_back([&, i] {
        results[i] = RunOnePort(out, i, options, stop, stages, fileFacts, 1, logFailed);
        out.Result(i, results[i]);
      });
    } catch (const std::system_error& e) {
      // No thread for this port (the system is out of threads or memory):
      // the port fails before anything is sent to it; the others go on.
      results[i] = PortNotStarted(out, i, options, stages, e.what());
      out.Result(i, results[i]);
    }
  }
  // Waits for every port, also when another has failed: the results are complete only then, and
  // destroying a thread that was not joined would end the program.
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace vireo::station
