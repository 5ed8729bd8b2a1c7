/*
 * Maps how a run ended to one Outcome, with the exit status as the step between: OutcomeOf picks a
 * status for the command's result, and OutcomeOfExitStatus alone turns a status into its name and
 * words, so both ways in give the same text.
 */
#include "station/PortResult.h"

#include <csignal>

namespace vireo::station {

namespace {

int ExitStatusOfSignal(int signal) { return 128 + signal; }

}  // namespace

Outcome OutcomeOfExitStatus(int status) {
  switch (status) {
    case kExitOk: return {"succeeded", status, "done"};
    case kExitDeviceFailed: return {"failed", status, "the port or the device failed"};
    case kExitUsage: return {"usage-error", status, "wrong command line"};
    case kExitFileError: return {"file-error", status, "a file, stream or package error"};
    default: break;
  }
  if (status == ExitStatusOfSignal(SIGINT)) return {"interrupted", status, "stopped by SIGINT"};
  if (status == ExitStatusOfSignal(SIGTERM)) return {"interrupted", status, "stopped by SIGTERM"};
#ifdef SIGHUP
  if (status == ExitStatusOfSignal(SIGHUP)) return {"interrupted", status, "stopped by SIGHUP"};
#endif
  return {"failed", status, "exit status " + std::to_string(status)};
}

Outcome OutcomeOf(CommandResult result, int interruptSignal) {
  switch (result) {
    case CommandResult::Succeeded: return OutcomeOfExitStatus(kExitOk);
    case CommandResult::DeviceFailed: break;
    case CommandResult::FileError: return OutcomeOfExitStatus(kExitFileError);
    case CommandResult::Cancelled: return OutcomeOfExitStatus(kExitUsage);
    case CommandResult::Interrupted:
      // With SIGINT (2) the status is 130, which comes back as "interrupted"; an interruption with
      // no signal known leaves the switch and ends as status 1, "failed".
      if (interruptSignal != 0) return OutcomeOfExitStatus(ExitStatusOfSignal(interruptSignal));
      break;
  }
  return OutcomeOfExitStatus(kExitDeviceFailed);
}

}  // namespace vireo::station
