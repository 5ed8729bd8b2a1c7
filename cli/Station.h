#pragma once

#include <functional>
#include <string>

#include "cli/CliHost.h"
#include "cli/MultiPortRun.h"

namespace vireo::cli {

// Why these options cannot make a station (an empty text when they can): a
// --trigger or --count without --watch, an unknown trigger, `answer` with the
// lira17 programmer (nothing answers there).
std::string StationUsageError(const DeviceOptions& options);

// Settles options.Shifts and options.StationName for a station: the shifts
// of --shift-start when given, else [Station] Shifts= of `settingsFileName`,
// else the day; the name [Station] Name=, else the host name. An empty
// text, or why the shifts cannot be taken (the run is then refused, exit 2).
std::string ResolveStationSettings(DeviceOptions& options, const std::string& settingsFileName);

// The trigger a station uses: --trigger, or the programmer's default.
std::string StationTrigger(const DeviceOptions& options);

// The production station (`--watch`): the file is read and checked once
// (exit 3 on its error, no port opened), then each port loops on its own
// thread: wait for a board (the trigger), run the whole device stage on it
// holding the port's run lock, record it, wait for it to leave, wait for the
// next. With --log, each board's record is appended before the port waits
// for its next board; a record that cannot be written stops every port
// before its next board (exit 3 unless a board failed or was interrupted).
// The status counts the shift under way (options.Shifts): the journal's
// records of this station's shift are read back at the start (a journal
// that cannot be read is said, and the shift counts from none).
// Log lines go to stdout prefixed by their port, with one result line a
// board ("Board 3 passed, 7.3 s."), or as --json events carrying "board"; on
// a terminal stderr shows the station's status in place, cut to its width.
// A board that has not left after a few seconds is said on stdout. Each
// board runs under the run lock of the device its port's name opens now (a
// by-id link that moved gets the new device's lock, the old one is let go);
// a lock another run holds is no board: said once on stderr, not counted,
// and the port tries again. Ctrl-C (SIGTERM, SIGHUP) while no board runs
// ends the station; during a board it stops the board as it stops a single
// run, the board counts as interrupted and the station ends; a second Ctrl-C
// only cuts the wait for the device short. At the end, a summary a port of
// this run's boards. Exit (of this run's boards) 0 when every board passed
// (none included), 1 when any failed, 128 +
// the signal's number when one was interrupted; 2 for a wrong command line
// or a port given twice or held at the start.
int RunStation(const DeviceOptions& options, const DeviceStages& stages);

// Runs a device command (`commandName`: upgrade or fonts) as its options ask,
// after refusing a wrong station option (exit 2) and opening the board log
// (--log): a station (--watch), a run on many ports or with --json
// (RunOnPorts), or the window's command on one port (`onePort`).
int RunDeviceCommandAsAsked(DeviceOptions& options, const char* commandName, const DeviceStages& stages,
                            const std::function<CommandResult(CommandContext&)>& onePort);

}  // namespace vireo::cli
