/*
 * Runs one device command on a list of ports and folds the ports' results into one exit status.
 * The refusals come in a fixed order, repeated names, the shared file, the command's own refusal,
 * then a lock on each port, and the boards' work starts only when all have passed. The ports' run
 * shares one output, the facts of the file read once, and a flag for a failed log, which is
 * weighed only after the results are in.
 */
#include "cli/MultiPortRun.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "base/Format.h"
#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/JsonEvents.h"
#include "cli/LineRecords.h"
#include "station/PortLocks.h"
#include "cli/RunOutput.h"
#include "cli/Subcommands.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

namespace {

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
    // The widest cell or heading plus a gap of two: with COM100 as the longest name the Port
    // column is 6 + 2 = 8 wide.
    widths.push_back(w + 2);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    // The last cell stays unpadded, so that no line ends in blanks.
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
  // With three results of which COM3 failed, this reads "2 of 3 devices succeeded; failed: COM3."
  std::string verdict = std::to_string(results.size() - failed.size()) + " of " + std::to_string(results.size()) +
                        (results.size() == 1 ? " device" : " devices") + " succeeded";
  if (!failed.empty()) {
    verdict += "; failed: ";
    for (std::size_t i = 0; i < failed.size(); ++i) verdict += (i > 0 ? ", " : "") + failed[i];
  }
  out.Text(verdict + ".");
}

}  // namespace

station::StopSignals InterruptStopSignals() { return {InterruptSignal, InterruptInsisted}; }

bool PortGivenTwice(const DeviceOptions& options) {
  const std::string repeated = station::RepeatedPort(options.Ports);
  if (repeated.empty()) return false;
  std::fprintf(stderr, "vireo-boot: port %s is given twice (each device needs a port of its own)\n", repeated.c_str());
  return true;
}

int RunOnPorts(const DeviceOptions& options, const DeviceStages& stages) {
  // Checked before the output is made, so this refusal is plain text on stderr and has no end
  // event.
  if (PortGivenTwice(options)) return kExitUsage;
  InstallInterruptHandlers();
  const bool bars = !options.Quiet && StderrTakesProgressBars();
  RunOutput out(options.Ports, options.Json, bars);
  // Every return below goes through here, so that the end event and the exit status come from the
  // same value.
  const auto end = [&](int status) {
    out.Event(EndEvent(out.Time(), OutcomeOfExitStatus(status)));
    return status;
  };

  // The file, once for every port, before any port is touched.
  BoardFileFacts fileFacts;
  if (!station::ReadFileOnce(out, options, stages, fileFacts)) return end(kExitFileError);
  // Refusal may be unset, which counts as no objection; it is asked after the file is read.
  if (const std::string why = stages.Refusal ? stages.Refusal() : std::string(); !why.empty()) {
    out.Error("vireo-boot: " + why + "; nothing was sent to any device\n");
    return end(kExitUsage);
  }
  // Declared after `out`, so it is destroyed first: the sender is turned away from the output
  // while that still exists.
  const SenderTellsTo sender(options, out);
  std::atomic<bool> logFailed{false};

  // All or nothing: when the third port is refused, the return drops this object and with it the
  // two locks already taken.
  station::PortLocks locks;
  for (const std::string& name : options.Ports) {
    std::string why;
    if (!locks.Take(name, why)) {
      out.Error("vireo-boot: port " + name + " is " + why + "; nothing was sent to any device\n");
      return end(kExitUsage);
    }
  }

  const std::vector<DeviceResult> results =
      station::RunEveryPort(out, options, InterruptStopSignals(), stages, fileFacts, logFailed);

  if (options.Ports.size() > 1) PrintSummary(out, results);
  // A signal decides the status only if some port did not succeed; one that comes when every board
  // is done leaves the result to the checks below.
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
  // Ports refused a board (its serial numbers used up), the rest done.
  const bool refusedOrDone = std::all_of(results.begin(), results.end(), [](const DeviceResult& r) {
    return r.End.ExitStatus == kExitOk || r.PortStops;
  });
  // One board done and one port with PortStops gives kExitUsage; a single ordinary failure among
  // them gives kExitDeviceFailed.
  if (!allDone && refusedOrDone) return end(kExitUsage);
  return end(allDone ? kExitOk : kExitDeviceFailed);
}

}  // namespace vireo::cli
