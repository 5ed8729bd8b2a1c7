#pragma once

// How the run of one device on a port ended, as plain data: what the station
// counts and what its front ends tell (a result line, a --json event).

#include <cstdint>
#include <optional>
#include <string>

#include "base/CommandHost.h"

namespace vireo::station {

// Exit statuses shared by every vireo-boot command, and carried by each
// board's record; a run a signal stopped exits with 128 + its number.
enum ExitStatus : int {
  kExitOk = 0,
  kExitDeviceFailed = 1,
  kExitUsage = 2,
  kExitFileError = 3,
};

// What a device's run, or a whole command, ended with.
struct Outcome {
  std::string Name;  // "succeeded", "failed", "file-error", "interrupted", "usage-error"
  int ExitStatus = 0;
  std::string Meaning;  // the exit status in words
};
// The outcome of a command's result; `interruptSignal`: the signal that
// asked the run to stop (0: none).
Outcome OutcomeOf(CommandResult result, int interruptSignal);
Outcome OutcomeOfExitStatus(int status);

// A device's final result.
struct DeviceResult {
  std::string Port;
  Outcome End;
  int RegionsSent = 0;
  int Regions = 0;
  int FailedAttempts = 0;
  double Seconds = 0;
  // The median of the device's answer times beyond their line time
  // (CommandHost::AnswerTimed); nothing when no answer came.
  std::optional<std::uint32_t> AnswerDelayMedianUs;
  // The port takes no further board (its serial numbers are used up); this
  // one was not run: nothing was sent and nothing is counted.
  bool PortStops = false;
  // Why it failed or was interrupted; none when it passed.
  BoardFailure Failure;
  // The serial number written into the board (empty: none) and the id of
  // its record in the journal (empty: no record was written), with the
  // record's time: the board's end as the shift and the history count it.
  std::string Serial;
  std::string RecordId;
  std::string RecordTime;
};

}  // namespace vireo::station
