/*
 * Takes a device command from its parsed options to an exit status, with the terminal in place of
 * the window. AddDeviceOptions binds the options; OpenBoardLog, ResolveLineTimeCheck and
 * ResolveFileTrust then settle the fields derived from them, which has to happen before
 * RunDeviceCommand, whose CliHost keeps its own copy. RunDeviceCommand locks the port, hands the
 * command a context of host, port and clock, and makes the status from the result, a signal and
 * the board record. Log, trace and progress bar can share one terminal, so CliHost's log and trace
 * writers first wipe a drawn bar, tracked in progressDrawn_.
 */
#include "cli/CliHost.h"

#include <signal.h>

#include <cstdio>
#include <iostream>

#include "cli/Console.h"
#include "cli/Interrupt.h"
#include "cli/Subcommands.h"
#include "serial/PortLock.h"
#include "serial/Tcomsocket.h"
#include "station/PortDiagnostics.h"
#include "upgrade/BoardRun.h"

namespace vireo::cli {

// The options are bound by reference, so `options` must stay in place until parsing is over. A
// field the user does not set keeps its default from DeviceOptions, and that is how "not given" is
// told later: an empty text, or -1 for the count.
void AddDeviceOptions(CLI::App& command, DeviceOptions& options) {
  // Ports is a list, and CLI11 would let one --port take several values; allow_extra_args(false)
  // holds each --port to one, so that an argument after it is not read as a second port.
  command.add_option("--port", options.Ports, "Serial port: COM and its number (COM1 is /dev/ttyS0, COM100 /dev/ttyUSB0, COM200 /dev/ttyACM0; see 'vireo-boot ports'), or a device path such as /dev/ttyUSB0. Give it once a device to run on several devices at once: each port on its own, its log lines prefixed by the port, a summary at the end")
      ->required()
      ->allow_extra_args(false);
  command.add_option("--speed", options.Speed, "Start speed in baud, as the speed box gives it (text that is not a number means 9600)")
      ->capture_default_str();
  command.add_option("--programmer", options.Programmer, "Programming device: rs485 (RS-485/RS232, the device confirms every page) or lira17 (LIRA-17, timed, nothing is read back)")
      ->check(CLI::IsMember({"rs485", "lira17"}))
      ->capture_default_str();
  command.add_flag("--trace", options.Trace, "Write every step and the bytes on the line, in hex, to stderr");
  command.add_flag("--quiet", options.Quiet, "Draw no progress bar on stderr");
  command.add_option("--line-time-check", options.LineTimeCheckText, "Whether an answer that comes sooner than the request and the answer could cross the line is taken for an earlier request's (the answer count is lost): auto (as the port shows: one that passes answers on at once turns the check off for the run), on (always: a real line, where a fast answer means a fault), off (never: a virtual COM port, a USB or Bluetooth link). Default: [Ports] LineTimeCheck of the settings file, else auto")
      ->check(CLI::IsMember({"auto", "on", "off"}));
  AddJsonOption(command, options.Json);
  command.add_option("--log", options.LogFile, "Append one record a board to FILE: JSON lines, or CSV with a header when FILE ends in .csv; each record written whole and flushed to disk before the next board. A log that cannot be opened refuses the run (exit 2) before any device is touched");
  command.add_option("--operator", options.Operator, "Who runs the line, for the board log and the database (default: the login name)");
  command.add_flag("--watch", options.Watch, "Production station: read the file once, then on each port wait for a board, run it, wait for it to leave and for the next, until Ctrl-C or --count; a status on stderr (a terminal), a result line a board and a summary at the end");
  command.add_option("--trigger", options.Trigger, "With --watch, how a new board is noticed: answer (the bootloader answers the version request, sent 3 times a second; the default for rs485), plug (the port appears; a board with its own USB adapter) or enter (the operator presses Enter; the only one, and the default, for lira17)")
      ->check(CLI::IsMember({"answer", "plug", "enter"}));
  // The range refuses 0 and negative numbers, so after parsing a Count of -1 means that the option
  // was not given.
  command.add_option("--count", options.Count, "With --watch, end after N boards a port; the station's page shows the boards left and the time to finish at the current rate")
      ->check(CLI::Range(1, 1000000));
  // The delimiter splits a list into entries: 06:00,14:00 gives ShiftStarts two texts, the same as
  // giving the option twice.
  command.add_option("--shift-start", options.ShiftStarts, "With --watch, a shift begins at HH:MM local time (repeatable, or a comma list: 06:00,14:00,22:00); the station's counts are of the shift under way and start again at its change, and a station that starts reads the shift's records back from its journal. Default: [Station] Shifts= of the settings file, else the day (from 00:00)")
      ->type_name("HH:MM")
      ->delimiter(',');
  command.add_option("--public-key", options.PublicKeys, "A trusted minisign public key (its base64 text, or a .pub file); repeatable. With a key, the file's signature (FILE.minisig) is checked before any port is opened: a good one is logged, a bad one refuses the file (exit 3), a missing one is a warning unless signatures are required. Default: Key= to Key9= of the settings file's [Signature] section");
  command.add_flag("--require-signature", options.RequireSignature, "Refuse a file without a good signature by a trusted key (exit 3, nothing sent). Default: Require= of the settings file's [Signature] section");
  command.add_option("--serve", options.Serve, "With --watch, show the station live in a browser at [ADDRESS:]PORT (address 127.0.0.1 when not given; 0.0.0.0 for every network, then each request needs the token printed at the start or [Station] PageToken of the settings file); read-only: the page, /status (JSON) and /events (a stream)")
      ->type_name("[ADDRESS:]PORT");
  command.add_option("--db", options.Db, "Also store each board's record in the line's database, an ODBC connection string (\"Driver={PostgreSQL Unicode};Server=...;Database=...;Uid=...\") or DSN=NAME; the password comes from [Database] Password= of the settings file or the environment's VIREO_DB_PASSWORD, never from here. Each record goes to the journal first (--log FILE, else the default journal) and waits there while the database cannot be reached. Default: [Database] Connection= of the settings file")
      ->type_name("CONNECTION");
  command.add_option("--serial", options.Serial, "Write a serial number into each board: REGION (flash, eeprom or rbf), OFFSET (bytes into the region's data), SIZE (1 to 8 bytes; for ascii 1 to 20 digits), FORMAT (le, be, bcd or ascii). Only the pages holding it change. Numbers come from --db, else --serial-file; each is reserved before the board's first page, committed when it passes, voided when it fails")
      ->type_name("REGION:OFFSET:SIZE:FORMAT");
  command.add_option("--serial-counter", options.SerialCounter, "The counter the numbers come from (default: device-ID, ID the package's device id)")->type_name("NAME");
  command.add_option("--serial-first", options.SerialFirst, "The first number of a counter that does not exist yet (default 1)")->type_name("N");
  command.add_option("--serial-last", options.SerialLast, "The last number that may be handed out; once it is, each port stops with a message and takes no further board")->type_name("N");
  command.add_option("--serial-file", options.SerialFile, "Without --db: keep the counters in FILE, on this station only (locked, flushed to disk at every change)")->type_name("FILE");
  command.add_flag("--serial-reuse", options.SerialReuse, "Hand the number of a board that failed or was stopped to the next board, in place of voiding it (a failed board may hold it: see the README)");
}

// options.Log points into the caller's `log`, which must therefore outlive each run that uses
// these options and must not be reset meanwhile. Without --log, Command is still set and
// options.Log stays as it was.
int OpenBoardLog(DeviceOptions& options, const char* command, std::optional<BoardLog>& log) {
  options.Command = command;
  if (options.LogFile.empty()) return kExitOk;
  std::string error;
  log = BoardLog::Open(options.LogFile, error);
  if (!log) {
    std::cerr << "vireo-boot: " << error << "; nothing was sent to any device\n" << std::flush;
    return kExitUsage;
  }
  options.Log = &*log;
  return kExitOk;
}

// Returns the status to go on with, so the caller must take it over. The null test comes first:
// without a log the status passes through and Append is not called.
int AppendBoardRecord(const DeviceOptions& options, const BoardRecord& record, int status) {
  std::string error;
  if (options.Log == nullptr || options.Log->Append(record, error)) return status;
  std::cerr << "vireo-boot: port " << record.Port << ": " << error << "; the board's record (" << record.Outcome
            << ") is missing\n" << std::flush;
  return status == kExitOk ? kExitFileError : status;
}

// A value on the command line ends the search: the settings file is not read, so a bad value in it
// cannot refuse the run. Otherwise Check is stored even when Error is set, so the returned text
// has to be looked at before the setting is used.
std::string ResolveLineTimeCheck(DeviceOptions& options, const std::string& settingsFileName) {
  if (const std::optional<vireo::LineTimeCheck> given = LineTimeCheckOf(options.LineTimeCheckText)) {
    options.LineTimeCheckSetting = *given;
    return {};
  }
  const LineTimeCheckSetting setting = ReadLineTimeCheck(settingsFileName);
  options.LineTimeCheckSetting = setting.Check;
  return setting.Error;
}

// FileTrust::Make fills options.Trust, which CliHost::FileMayBeSent later consults through the
// host's own copy. Called after the host is built, this would leave the host with the earlier
// policy.
std::string ResolveFileTrust(DeviceOptions& options, const std::string& settingsFileName) {
  return FileTrust::Make(options.PublicKeys, options.RequireSignature, settingsFileName, options.Trust);
}

void AddJsonOption(CLI::App& command, bool& json) {
  command.add_flag("--json", json, "Write one JSON object a line on stdout in place of the log lines: every log line with its port and time, the progress, and each device's result (schema in the README)");
}

// The parameter has been moved from when the body runs, so the body reads options_. Whether bars
// are drawn is settled once, here.
CliHost::CliHost(DeviceOptions options) : options_(std::move(options)) {
  showProgress_ = !options_.Quiet && StderrTakesProgressBars();
}

CliHost::~CliHost() { ClearProgress(); }

// The bar is wiped before the text, or the line would be written over it. Flushing each line keeps
// it in step with stderr and lets a reader of a pipe see it at once.
void CliHost::AppendLog(const std::string& line) {
  ClearProgress();
  std::cout << line << '\n' << std::flush;
}

std::optional<std::string> CliHost::ChooseFile(const FileDialogOptions&) { return options_.File; }

// Nothing is drawn yet; the first bar comes with the first SetProgressPosition. A maximum of 0 or
// less keeps the bar off until the next call.
void CliHost::SetProgressMax(int max) {
  progressMax_ = max;
  progressPosition_ = 0;
  pageRate_.Reset();  // a new region: a rate of its own
}

void CliHost::SetProgressPosition(int position) {
  progressPosition_ = position;
  pageRate_.Page("region", position);
  DrawProgress();
}

void CliHost::DrawProgress() {
  if (!showProgress_ || progressMax_ <= 0) return;
  constexpr int kWidth = 40;
  // The product is formed in long long so that a large position times 40 cannot overflow an int.
  // Division rounds down: position 63 of 256 gives 63 * 40 / 256 = 9 marks, while the text beside
  // the bar reads 64/256, as positions count from 0.
  const int filled = static_cast<int>(static_cast<long long>(progressPosition_) * kWidth / progressMax_);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r[%s] %d/%d%s", bar.c_str(), progressPosition_ + 1, progressMax_,
               pageRate_.Eta(progressMax_ - progressPosition_).c_str());
  std::fflush(stderr);
  progressDrawn_ = true;
}

// The guard keeps the escape sequence out of stderr when no bar was drawn, as when stderr is a
// file or --quiet was given, and makes a repeated call do nothing.
void CliHost::ClearProgress() {
  if (!progressDrawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  progressDrawn_ = false;
}

bool CliHost::CancelRequested() { return InterruptSignal() != 0; }

// Hands `outcome` back unchanged, traced or not, so a caller can wrap the test of a step in this
// call without altering its course.
bool CliHost::TraceStep(std::string_view label, bool outcome) {
  if (options_.Trace) {
    ClearProgress();
    std::fprintf(stderr, "trace: %.*s: %s\n", static_cast<int>(label.size()), label.data(), outcome ? "ok" : "failed");
  }
  return outcome;
}

void CliHost::TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) {
  if (!options_.Trace) return;
  ClearProgress();
  std::string line = "trace: " + std::string(label) + " " + std::to_string(count) + " bytes:";
  // Room for a space, two hex digits and the closing NUL.
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    // A new row starts before bytes 32, 64 and so on, but not before byte 0: 70 bytes make rows of
    // 32, 32 and 6.
    if (i > 0 && i % 32 == 0) line += "\n      ";
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void CliHost::TraceNote(std::string_view text) {
  if (!options_.Trace) return;
  ClearProgress();
  std::fprintf(stderr, "trace: %.*s\n", static_cast<int>(text.size()), text.data());
}

// The switch has no default, so a compiler that warns of unhandled enumerators points here when
// CommandResult grows. The return after it serves values outside the enumeration.
int ExitStatusOf(CommandResult result) {
  switch (result) {
    case CommandResult::Succeeded: return kExitOk;
    case CommandResult::DeviceFailed: return kExitDeviceFailed;
    case CommandResult::FileError: return kExitFileError;
    case CommandResult::Cancelled: return kExitUsage;
    // RunDeviceCommand gives the signal's status; without one, a failure.
    case CommandResult::Interrupted: return kExitDeviceFailed;
  }
  return kExitUsage;
}

int RunDeviceCommand(const DeviceOptions& options, const std::function<CommandResult(CommandContext&)>& command) {
  // Comes first, so that a signal arriving from here on is recorded for CancelRequested to report
  // instead of ending the process in the middle of a page.
  InstallInterruptHandlers();
  // Held until the port is closed for the last time: no other run can take
  // the device while the upgrade reopens it at 115200 baud.
  PortLock lock;
  if (!lock.Take(options.Port)) {
    std::cerr << "vireo-boot: port " << options.Port << " is " << lock.Why() << "; nothing was sent to the device\n";
    return kExitDeviceFailed;
  }
  // Host and port are declared after the lock, and locals are destroyed in reverse order, so the
  // lock outlives both, also when the command throws.
  CliHost host(options);
  TCOMSocket port;
  bool waitCut = false;
  // waitCut keeps what the latest call gave. It is read once the command has returned, to tell a
  // wait the user cut short from a device that failed.
  port.WaitsEnd = [&waitCut] { return waitCut = InterruptInsisted(); };
  port.LineTimeCheckSetting = options.LineTimeCheckSetting;
  // With --log, the board's facts are gathered on the way; the log lines and
  // every other call reach the terminal unchanged.
  std::optional<BoardRunFacts> facts;
  if (options.Log != nullptr) facts.emplace(host, options.Command);
  // The cast gives both branches the common base type, so the context refers to the chosen object
  // itself and nothing is copied. `facts` stands in front of the host only when a log is open.
  CommandContext ctx{facts ? static_cast<CommandHost&>(*facts) : host, port, SystemClock()};
  CommandResult result = command(ctx);
  // A wait for the device that a second Ctrl-C cut short is no failure of it.
  if (result == CommandResult::DeviceFailed && waitCut) result = CommandResult::Interrupted;
  // A wait cut short has become Interrupted by now, so no port failure is reported for it. The
  // last argument is true when not one answer was timed during the run.
  if (result == CommandResult::DeviceFailed) station::PrintPortFailure(port, std::cerr, host.Answers().Count() == 0);
  station::PrintSlowAnswers(options.Port, host.AnswersWithoutWork(), host.Answers(), std::cerr);
  // A command that got to its end keeps its status, even when the signal came
  // during its last step; any other end is the signal's.
  int status = ExitStatusOf(result);
  // SIGINT, number 2, in the middle of a transfer gives 128 + 2 = 130 in place of the result's own
  // status; the same signal during a last step that succeeds leaves kExitOk.
  if (const int signal = InterruptSignal(); signal != 0 && result != CommandResult::Succeeded) {
    std::cerr << "vireo-boot: interrupted by " << InterruptSignalName(signal)
              << "; the transfer was stopped and the port closed\n";
    status = InterruptExitStatus(signal);
  }
  // Done last so that the record carries the final status, a signal's included. A record that
  // cannot be written may still change what is returned.
  if (facts && RunGetsBoardRecord(result)) {
    status = AppendBoardRecord(options, facts->Record(result, status, options.Operator, 1), status);
  }
  return status;
}

}  // namespace vireo::cli
