#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/CommandHost.h"
#include "cli/CliHost.h"
#include "cli/JsonEvents.h"
#include "upgrade/BoardRun.h"
#include "upgrade/CommandContext.h"

namespace vireo::cli {

// A device command split in its two stages, for a run on several ports: the
// file is read and checked once, then every port runs the device stage on a
// thread of its own.
struct DeviceStages {
  // How many regions the device stage sends (3 for an upgrade, 1 for a font).
  int Regions = 0;
  // Reads and checks the file, logging on `host` as the command does; false
  // on a file or package error. Exceptions are the command's file errors.
  std::function<bool(CommandHost& host)> ReadFile;
  // The device stage of one port, from "Connecting...." to "Port
  // disconnected."; called on the port's thread, with what ReadFile left,
  // which it must not change (each port works on its own copy).
  std::function<CommandResult(CommandContext& ctx, bool withConfirmation)> RunOnDevice;
};

class RunOutput;

// The device stage on port `index` of `out`, on the calling thread, with a
// serial port object, host and clock of its own; the port's run lock is the
// caller's to hold. Its log lines go to `out`, why the port failed to stderr.
// With --log (options.Log), the board's record is appended, numbered `board`,
// with `fileFacts` (the file read once for every board); `logFailed` is set
// when it could not be written.
DeviceResult RunOnePort(RunOutput& out, std::size_t index, const DeviceOptions& options, const DeviceStages& stages,
                        const BoardFileFacts& fileFacts, int board, std::atomic<bool>& logFailed);

// The same port given twice (also under two names): said on stderr, true.
bool PortGivenTwice(const DeviceOptions& options);

// Reads and checks the file once, for every port, before any port is touched;
// with --log, also the facts of it that each board's record carries. False on
// a file error (logged on `out`).
bool ReadFileOnce(RunOutput& out, const DeviceOptions& options, const DeviceStages& stages, BoardFileFacts& fileFacts);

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
