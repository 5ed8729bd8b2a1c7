#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/BoardLog.h"
#include "base/CommandHost.h"
#include "serial/LineTimeCheck.h"
#include "records/RecordSender.h"
#include "station/BoardSerials.h"
#include "station/PortResult.h"
#include "station/RunSink.h"
#include "upgrade/BoardRun.h"
#include "upgrade/CommandContext.h"
#include "signing/FileTrust.h"

namespace vireo::station {

// What a run on ports needs of a device command's options.
struct RunOptions {
  std::string File;
  std::vector<std::string> Ports;    // every port, in order
  std::string Speed = "9600";        // read with TextToIntDef, as the speed box is
  std::string Programmer = "rs485";  // rs485: confirmed mode; lira17: timed mode
  bool Trace = false;                // every step and the bytes on the line, as errors
  LineTimeCheck LineTimeCheckSetting = LineTimeCheck::Auto;
  std::string Operator;  // who runs the line; empty: the login name
  // The board log each board's record is appended to (none: no records),
  // and the command's name in it.
  BoardLog* Log = nullptr;
  std::string Command;
  // The keys the file's signature is checked with, read once for every port
  // (none: the file is sent unchecked).
  FileTrust Trust;
  // With a database: the board log is its journal, and this sends each
  // record on once it is in it (none: the log is all).
  records::RecordSender* Sender = nullptr;
  // The serial number each board gets (none: no number is written).
  SerialPlan* SerialNumbers = nullptr;
};

// How the front end asks a run to stop (Ctrl-C, kill, a closed terminal):
// `Signal`, the signal that asked (0 while none has), stops each device
// before its next page; `Insisted` (a second Ctrl-C) ends every wait for a
// device at once.
struct StopSignals {
  std::function<int()> Signal;
  std::function<bool()> Insisted;
};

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
  // which it must not change (each port works on its own copy), and the
  // board's serial number to write into its copy (none: none is written).
  std::function<CommandResult(CommandContext& ctx, bool withConfirmation, std::optional<std::uint64_t> serial)>
      RunOnDevice;
  // After ReadFile, before any port is touched: why the run cannot go on
  // with what was read (a serial number that has no place in the package),
  // empty when it can; none: nothing to check.
  std::function<std::string()> Refusal;
};

// The device stage on port `index` of `options.Ports`, on the calling
// thread, with a serial port object, host and clock of its own; the port's
// run lock is the caller's to hold. Its log lines and pages go to `out`, why
// the port failed as an error. With a board log (options.Log), the board's
// record is appended, numbered `board`, with `fileFacts` (the file read once
// for every board); `logFailed` is set when it could not be written. With
// serial numbers, the board's number is committed or voided once its record
// is in the journal: by `settler` when given (the call returns without
// waiting for the store), else before the call returns.
DeviceResult RunOnePort(RunSink& out, std::size_t index, const RunOptions& options, const StopSignals& stop,
                        const DeviceStages& stages, const BoardFileFacts& fileFacts, int board,
                        std::atomic<bool>& logFailed, SerialSettler* settler = nullptr);

// With serial numbers (options.Serial): voids the numbers that a run which
// died left reserved for port `index` (its holder is this station and the
// port's name, and the caller holds the port's run lock), each told on `out`
// and recorded as an interrupted board. Done once a port in a run; a store
// that cannot be reached is asked again at the port's next board.
void SettleAbandonedSerials(RunSink& out, std::size_t index, const RunOptions& options);

// Reads and checks the file once, for every port, before any port is touched;
// also the facts of it that each board's record carries. False on a file
// error (logged on `out`).
bool ReadFileOnce(RunSink& out, const RunOptions& options, const DeviceStages& stages, BoardFileFacts& fileFacts);

// The device stage on every port of `options.Ports` at once, each on its own
// thread (RunOnePort, board 1), each result told to `out` as it ends; a
// port's failure or loss never stops the others, and a port whose thread
// cannot start fails with nothing sent. The ports' locks are the caller's.
std::vector<DeviceResult> RunEveryPort(RunSink& out, const RunOptions& options, const StopSignals& stop,
                                       const DeviceStages& stages, const BoardFileFacts& fileFacts,
                                       std::atomic<bool>& logFailed);

// The host of the file stage (reading the package or sheet once for every
// port): its lines belong to no port, and it never asks for a file.
class RunFileHost final : public CommandHost {
 public:
  explicit RunFileHost(RunSink& out) : out_(out) {}
  void AppendLog(const std::string& line) override { out_.Log(std::nullopt, line); }
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }

 private:
  RunSink& out_;
};

}  // namespace vireo::station
