#pragma once

#include <functional>
#include <string>

#include "cli/CliHost.h"
#include "cli/MultiPortRun.h"
#include "cli/StationStatus.h"

namespace vireo::cli {

// What the station knows of a board once it is done: the place where a log
// of the boards (one record a board) is written.
struct BoardOutcome {
  std::string Port;       // as given to --port
  int Board = 0;          // the port's board counter, from 1
  BoardEnd End = BoardEnd::Passed;
  int ExitStatus = 0;     // the exit status a run of this board alone would have
  std::string Meaning;    // that status in words
  double Seconds = 0;     // the board's device run
  int RegionsSent = 0;
  int Regions = 0;
  int FailedAttempts = 0;
};

// What a station needs besides the command line (DeviceOptions' Watch,
// Trigger and Count).
struct StationOptions {
  // Called once a board, on the port's thread, one call at a time.
  std::function<void(const BoardOutcome&)> OnBoardDone;
};

// Why these options cannot make a station (an empty text when they can): a
// --trigger or --count without --watch, an unknown trigger, `answer` with the
// lira17 programmer (nothing answers there).
std::string StationUsageError(const DeviceOptions& options);

// The trigger a station uses: --trigger, or the programmer's default.
std::string StationTrigger(const DeviceOptions& options);

// The production station (`--watch`): the file is read and checked once
// (exit 3 on its error, no port opened), then each port loops on its own
// thread: wait for a board (the trigger), run the whole device stage on it
// holding the port's run lock, record it, wait for it to leave, wait for the
// next. Log lines go to stdout prefixed by their port, with one result line a
// board ("Board 3 passed, 7.3 s."), or as --json events carrying "board"; on
// a terminal stderr shows the station's status in place. Ctrl-C (SIGTERM,
// SIGHUP) while no board runs ends the station; during a board it stops the
// board as it stops a single run, the board counts as interrupted and the
// station ends. At the end, a summary a port. Exit 0 when every board passed
// (none included), 1 when any failed, 128 + the signal's number when one was
// interrupted; 2 for a wrong command line or a port given twice or held.
int RunStation(const DeviceOptions& options, const StationOptions& station, const DeviceStages& stages);

}  // namespace vireo::cli
