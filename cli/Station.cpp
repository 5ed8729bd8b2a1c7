/*
 * Runs a device command the way its options ask: checks them and the settings first, then opens
 * records and log, and goes on as a station, as a run on several ports or as a plain run on one. A
 * station reads the file once, takes port locks and has RunOnePort called for its boards, while
 * the output passes pages, lines, problems and attempts on to one StationStatus. That status feeds
 * the terminal, the served page, the summary and the exit status. The local objects of RunStation
 * refer to one another, so the order they are declared in matters.
 */
#include "cli/Station.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/BoardLog.h"
#include "base/MachineId.h"
#include "base/Format.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/LineRecords.h"
#include "cli/RunOutput.h"
#include "cli/SettingsFile.h"
#include "cli/StationLines.h"
#include "cli/StationPage.h"
#include "cli/Subcommands.h"
#include "records/RecordFile.h"
#include "records/RecordSender.h"
#include "settings/IniFile.h"
#include "station/Station.h"
#include "station/StationStatus.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

namespace {

using station::StationStatus;

// The heading sets the columns: "Passed  " and "Failed  " are 8 characters each, as the figures
// are padded to 8. width starts at 4, the length of "Port"; with COM101 it is 6, and the first
// column is 8 wide. With --json Text writes nothing.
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

// The journal's records of this station's shift under way (--log, or the
// default journal with --db), so that its counts and each port's last
// boards go on after a restart. A journal that cannot be read is said, and
// the station starts from none.
void ReadShiftBack(RunOutput& out, const DeviceOptions& options, StationStatus& status) {
  if (options.Log == nullptr || options.LogFile.empty()) return;
  // The shift's start comes from the plan given to status when it was made. This must run before
  // any board does, so that the counts go on from the earlier ones.
  const station::WallTime since = status.ShiftStart();
  try {
    const records::RecordFileContent content = records::ReadRecordTail(options.LogFile, station::UtcText(since));
    if (content.Capped) {
      out.Error("vireo-boot: read back only the last " + std::to_string(records::kRecordTailCap / (1024 * 1024)) +
                " MiB of " + options.LogFile + "\n");
    }
    const std::size_t taken = status.TakeRecords(content.Records, MachineId(), StationName());
    if (taken > 0) {
      out.Error("vireo-boot: " + std::to_string(taken) + (taken == 1 ? " board" : " boards") +
                " of the shift under way read back from " + options.LogFile + "\n");
    }
  } catch (const std::exception& e) {
    out.Error(std::string("vireo-boot: the shift's boards cannot be read back (") + e.what() +
              "); the station counts from none\n");
  }
}

}  // namespace

// Gives an empty string when all is settled, else the reason for refusing the command.
// --shift-start goes before [Station] Shifts, which is then not even read, so a faulty setting
// cannot stop a command that names its own shifts.
std::string ResolveStationSettings(DeviceOptions& options, const std::string& settingsFileName) {
  const TIniFile ini(settingsFileName);
  options.StationName = ini.ReadString("Station", "Name", "");
  // Blanks are cut at both ends, so that a name of spaces and tabs alone counts as none and
  // StationName() takes its place.
  while (!options.StationName.empty() && (options.StationName.back() == ' ' || options.StationName.back() == '\t'))
    options.StationName.pop_back();
  while (!options.StationName.empty() && (options.StationName.front() == ' ' || options.StationName.front() == '\t'))
    options.StationName.erase(0, 1);
  if (options.StationName.empty()) options.StationName = StationName();
  std::string why;
  if (!options.ShiftStarts.empty()) {
    std::string given;
    for (const std::string& start : options.ShiftStarts) given += (given.empty() ? "" : ",") + start;
    const std::optional<station::ShiftPlan> plan = station::ParseShifts(given, why);
    if (!plan) return "--shift-start: " + why;
    options.Shifts = *plan;
    return {};
  }
  const std::string text = ini.ReadString("Station", "Shifts", "");
  if (text.empty()) {
    options.Shifts = {};
    return {};
  }
  const std::optional<station::ShiftPlan> plan = station::ParseShifts(text, why);
  if (!plan) return "[Station] Shifts in " + settingsFileName + " cannot be used: " + why;
  options.Shifts = *plan;
  return {};
}

// A trigger that was given wins, even one that does not suit the programmer; StationUsageError
// refuses that pair.
std::string StationTrigger(const DeviceOptions& options) {
  if (!options.Trigger.empty()) return options.Trigger;
  return options.Programmer == "lira17" ? "enter" : "answer";
}

std::string StationUsageError(const DeviceOptions& options) {
  if (const std::string why = ServeUsageError(options); !why.empty()) return why;
  if (!options.Watch) {
    if (!options.Trigger.empty()) return "--trigger needs --watch";
    // A Count below 0 stands for not given, so 0 without --watch is refused too.
    if (options.Count >= 0) return "--count needs --watch";
    if (!options.ShiftStarts.empty()) return "--shift-start needs --watch";
    return {};
  }
  // Only a trigger asked for can end here, as the default for lira17 is enter.
  if (options.Programmer == "lira17" && StationTrigger(options) == "answer")
    return "--trigger answer cannot work with --programmer lira17 (nothing is read back there); use enter";
  return {};
}

// The file, the refusal, the page's address and the port locks are settled in turn before
// run.Run(), so that each can still end the station with nothing sent to a device.
int RunStation(const DeviceOptions& options, const DeviceStages& stages) {
  if (PortGivenTwice(options)) return kExitUsage;
  const std::string trigger = StationTrigger(options);
  InstallInterruptHandlers();
  const bool statusShown = !options.Quiet && StderrTakesProgressBars();
  RunOutput out(options.Ports, options.Json, statusShown);
  // Every return from here on goes through end, so that --json output closes with its end event;
  // the status comes back unchanged.
  const auto end = [&](int status) {
    out.Event(EndEvent(out.Time(), OutcomeOfExitStatus(status)));
    return status;
  };

  BoardFileFacts fileFacts;
  if (!station::ReadFileOnce(out, options, stages, fileFacts)) return end(kExitFileError);
  // Refusal may be unset, and calling an empty std::function throws.
  if (const std::string why = stages.Refusal ? stages.Refusal() : std::string(); !why.empty()) {
    out.Error("vireo-boot: " + why + "; nothing was sent to any device\n");
    return end(kExitUsage);
  }
  const SenderTellsTo sender(options, out);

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

  station::StationSetup setup;
  setup.Station = options.StationName;
  setup.Shifts = options.Shifts;
  setup.Count = options.Count;
  StationStatus status(options.Ports,
                       {options.Command, options.File, fileFacts.Sha256, fileFacts.DeviceId,
                        options.Operator.empty() ? LoginName() : options.Operator, fileFacts.Signer,
                        options.Trust.Configured() || options.Trust.Required()},
                       std::move(setup));
  ReadShiftBack(out, options, status);
  // With a database, the station's life goes there every 5 s, off the
  // ports' threads; its end too, whichever way the station ends.
  const StationLifeReport life(options, status);
  const station::StopSignals stop = InterruptStopSignals();
  std::unique_ptr<station::EnterPresses> presses;
  if (trigger == "enter") presses = std::make_unique<station::EnterPresses>(options.Ports.size(), WaitForStdinLine);
  // Each port's numbers are committed or voided beside its watch: a store
  // that cannot be reached never keeps a port from its fixture. Made after
  // `out` and before `run`: gone (every end done, or given up at a stop)
  // before the output they tell to.
  std::vector<std::unique_ptr<station::SerialSettler>> settlers;
  // One entry a port even without serial numbers, then null, since the lambda below indexes
  // settlers by port.
  for (std::size_t i = 0; i < options.Ports.size(); ++i) {
    settlers.push_back(options.SerialNumbers != nullptr ? std::make_unique<station::SerialSettler>() : nullptr);
  }
  station::Station run({options.Ports, options.Speed, trigger, options.Count}, out, status,
                       [&](std::size_t port, int board, std::atomic<bool>& logFailed) {
                         return station::RunOnePort(out, port, options, stop, stages, fileFacts, board, logFailed,
                                                    settlers[port].get());
                       },
                       [] { return InterruptSignal() != 0; }, presses.get());
  if (std::string port, why; !run.TakeLocks(port, why)) {
    out.Error("vireo-boot: port " + port + " is " + why + "; nothing was sent to any device\n");
    return end(kExitUsage);
  }
  // The ports whose locks are held for the whole station settle the serial
  // numbers an earlier run left reserved now; a plug station's, at each
  // port's first board.
  if (options.SerialNumbers != nullptr && trigger != "plug") {
    for (std::size_t i = 0; i < options.Ports.size(); ++i) station::SettleAbandonedSerials(out, i, options);
  }
  if (options.Sender != nullptr) {
    status.ReadRecordsWaiting(std::function<station::RecordsWaitingFacts()>([sender = options.Sender] {
      station::RecordsWaitingFacts facts;
      facts.Count = sender->Waiting();
      if (const std::optional<records::RecordSender::Trouble> trouble = sender->LastTrouble()) {
        facts.Why = trouble->Why;
        facts.Since = trouble->Since;
      }
      return facts;
    }));
  }

  // The status hears every page and log line, drawn or not: its other
  // viewers read it too.
  out.ShowStatus([&status] { return StationStatusLines(status.View()); },
                 [&status](std::size_t port, std::string_view region, int page, int pages) {
                   status.Page(port, region, page, pages);
                 });
  out.HearPortLines([&status](std::size_t port, const std::string& line) { status.LogLine(port, line); });
  out.HearPortProblems(
      [&status](std::size_t port, const std::string& problem) { status.RunProblem(port, problem); });
  out.HearAttempts([&status](std::size_t port, int attempt, int of) { status.Attempt(port, attempt, of); });
  // Served only now, though it has listened since before the locks, so that viewers get the status
  // with the shift read back and its listeners in place.
  if (shownPage) shownPage->Serve(status);
  if (presses) presses->Start();
  run.Run();
  if (presses) presses->Stop();
  // The numbers still on their way to the store (each tells what became of
  // it), before the summary.
  settlers.clear();
  // The page's viewers see the station's end before it goes.
  if (shownPage) shownPage->Stop();

  PrintSummary(out, options, status);
  const StationStatus::Counts total = status.Total();
  // The first that holds gives the exit status: boards cut short by a signal, boards interrupted
  // or failed, a log that failed, ports that stopped. A signal that came with no board interrupted
  // passes on: 5 passed and nothing else wrong gives kExitOk.
  if (const int signal = InterruptSignal(); signal != 0 && total.Interrupted > 0) {
    out.Error(std::string("vireo-boot: interrupted by ") + InterruptSignalName(signal) +
              "; the boards under way were stopped and the ports closed\n");
    return end(InterruptExitStatus(signal));
  }
  // Boards interrupted without a signal have no signal to make an exit status from, so they count
  // as a failed device.
  if (total.Interrupted > 0) return end(kExitDeviceFailed);
  if (total.Failed > 0) return end(kExitDeviceFailed);
  if (run.LogFailed()) return end(kExitFileError);
  return end(run.PortsStopped() ? kExitUsage : kExitOk);
}

// Fills options step by step, and the run reads what the steps put there, so a step moved behind
// its reader would leave it the old value. The refusals printed here go to stderr as plain text
// even with --json, as there is no RunOutput yet.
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
  // Name and shifts are settled only for a station, so faulty [Station] shifts do not stop a plain
  // run.
  if (options.Watch) {
    if (const std::string why = ResolveStationSettings(options, SettingsFileName()); !why.empty()) {
      std::fprintf(stderr, "vireo-boot: %s; nothing was sent to the device\n", why.c_str());
      return static_cast<int>(kExitUsage);
    }
  }
  if (const std::string why = ResolveFileTrust(options, SettingsFileName()); !why.empty()) {
    std::fprintf(stderr, "vireo-boot: %s; nothing was sent to the device\n", why.c_str());
    return static_cast<int>(kExitUsage);
  }
  LineRecords lineRecords;
  if (const int refused = lineRecords.Prepare(options, commandName); refused != kExitOk) return refused;
  // Declared out here so that the log lives until the run is over and Finish has been called.
  std::optional<BoardLog> log;
  if (const int refused = OpenBoardLog(options, commandName, log); refused != kExitOk) return refused;
  lineRecords.Start(options);
  int status;
  // --watch comes first, so a station with a single port still goes through RunStation. onePort
  // serves only the last branch; the other two take stages.
  if (options.Watch) {
    status = RunStation(options, stages);
  } else if (!options.SinglePlainRun()) {
    status = RunOnPorts(options, stages);
  } else {
    status = RunDeviceCommand(options, onePort);
  }
  // Reached by all three ways of running; the exit status is already fixed and Finish does not
  // change it.
  lineRecords.Finish();
  return status;
}

}  // namespace vireo::cli
