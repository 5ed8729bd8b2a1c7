#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/CommandHost.h"
#include "cli/CliHost.h"
#include "cli/JsonEvents.h"
#include "station/PortRun.h"
#include "upgrade/BoardRun.h"
#include "upgrade/CommandContext.h"

namespace vireo::cli {

// A device command split in its two stages (station/PortRun.h).
using station::DeviceStages;

class RunOutput;

// The stop that Ctrl-C, kill and a closed terminal ask for (cli/Interrupt.h),
// for a run on ports.
station::StopSignals InterruptStopSignals();

// The same port given twice (also under two names): said on stderr, true.
bool PortGivenTwice(const DeviceOptions& options);

// Runs the command on every port of `options.Ports` (one or more), or with
// --json: the file once (exit 3 on its error, no port opened), then each port
// on its own thread with its own serial port object, host and clock; a
// port's failure or loss never stops the others. The log lines go to stdout
// prefixed by their port, or as --json events; at the end a summary, one row
// a port. A port given twice (exit 2, before anything is read) or held by
// another run or program (exit 2, before any device is touched) is refused
// on stderr. Exit 0 when every device succeeded, 1 when any failed, 128 + the
// signal's number when SIGINT, SIGTERM or SIGHUP stopped the run.
int RunOnPorts(const DeviceOptions& options, const DeviceStages& stages);

}  // namespace vireo::cli
