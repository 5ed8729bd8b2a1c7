#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "station/RateEstimate.h"
#include "serial/LineTimeCheck.h"
#include "signing/FileTrust.h"
#include "upgrade/CommandContext.h"
#include "base/BoardLog.h"
#include "base/AnswerDelays.h"
#include "base/CommandHost.h"
#include "station/PortRun.h"
#include "station/Shifts.h"

namespace vireo::cli {

// The window's controls and switches, as a device command's options give
// them: the file, every --port in order, --speed, --programmer, --trace,
// --operator, the line-time check that the run uses (the option's, else the
// settings file's: ResolveLineTimeCheck) and the board log opened by
// OpenBoardLog with the command's name in it are what a run on ports needs
// (station::RunOptions); the rest is the command line's own.
struct DeviceOptions : station::RunOptions {
  std::string Port;  // the port of a run on one port: Ports[0]
  bool Quiet = false;
  // --line-time-check as given (empty: not given).
  std::string LineTimeCheckText;
  bool Json = false;     // --json: events on stdout in place of the log lines
  std::string LogFile;   // --log: the board log, one record a board; empty: none
  // --watch: a production station (cli/Station.h), boards noticed by
  // --trigger (answer, plug, enter; empty: the programmer's default), --count
  // boards a port (0: no end but Ctrl-C; -1: not given).
  bool Watch = false;
  std::string Trigger;
  int Count = -1;
  // --shift-start as given (each "HH:MM", or a comma list), and what the
  // station uses: the shifts and its name (ResolveStationSettings, from
  // these, else the settings file's [Station] Shifts= and Name=).
  std::vector<std::string> ShiftStarts;
  station::ShiftPlan Shifts;
  std::string StationName;
  // --public-key (repeatable) and --require-signature as given, and the
  // policy the run uses: theirs, else the settings file's [Signature]
  // (ResolveFileTrust). No key: files are sent unchecked, as always.
  std::vector<std::string> PublicKeys;
  bool RequireSignature = false;
  // --serve: the station's live page, "[ADDRESS:]PORT" (cli/StationPage.h);
  // empty: none.
  std::string Serve;
  // --db: the line's database (an ODBC connection string or DSN=NAME);
  // empty: [Database] Connection= of the settings file, else none
  // (cli/LineRecords.h).
  std::string Db;
  // --serial REGION:OFFSET:SIZE:FORMAT and its counter's options (empty
  // --serial: no number is written); --serial-counter empty: "device-" and
  // the package's device id.
  std::string Serial;
  std::string SerialCounter;
  std::uint64_t SerialFirst = 1;
  std::optional<std::uint64_t> SerialLast;
  std::string SerialFile;
  bool SerialReuse = false;

  // One port without --json, a database or serial numbers: the run is
  // exactly the window's command, as RunDeviceCommand runs it; otherwise
  // RunOnPorts (cli/MultiPortRun.h).
  bool SinglePlainRun() const { return Ports.size() == 1 && !Json && Sender == nullptr && Serial.empty(); }
};

// Settles options.LineTimeCheckSetting: --line-time-check when given, else key
// [Ports] LineTimeCheck of `settingsFileName`, else auto. An empty text, or
// why the settings file's value cannot be taken (the run is then refused).
std::string ResolveLineTimeCheck(DeviceOptions& options, const std::string& settingsFileName);

// Settles options.Trust from --public-key and --require-signature, else the
// settings file's [Signature] section. An empty text, or why no policy can
// be made (the run is then refused before any device is touched).
std::string ResolveFileTrust(DeviceOptions& options, const std::string& settingsFileName);

// Adds --json to a command.
void AddJsonOption(CLI::App& command, bool& json);

// Adds --port (one or more), --speed, --programmer, --trace, --quiet,
// --line-time-check, --json and the station's --watch, --trigger and --count
// to a device command.
void AddDeviceOptions(CLI::App& command, DeviceOptions& options);

// Opens the board log of --log, when given, into `log` and points
// `options.Log` at it, before the run touches any device. 0, or the exit
// status of a run refused because the log cannot be opened or written
// (kExitUsage; the reason on stderr).
int OpenBoardLog(DeviceOptions& options, const char* command, std::optional<BoardLog>& log);

// Appends a board's record to `options.Log`; `status` is the run's exit
// status. A record that cannot be written is said on stderr and turns a
// status of 0 into kExitFileError (any other status stays).
int AppendBoardRecord(const DeviceOptions& options, const BoardRecord& record, int status);

// The terminal's stand-in for the window: the message log on stdout, one line
// each; a progress bar on stderr when it is a terminal; the trace on stderr.
// The file dialog is answered with the file named on the command line.
class CliHost : public CommandHost {
 public:
  explicit CliHost(DeviceOptions options);
  ~CliHost() override;

  void AppendLog(const std::string& line) override;
  std::optional<std::string> ChooseFile(const FileDialogOptions& options) override;
  std::string PortText() override { return options_.Port; }
  std::string SpeedText() override { return options_.Speed; }
  bool WithConfirmation() override { return options_.Programmer != "lira17"; }
  void SetProgressMax(int max) override;
  void SetProgressPosition(int position) override;
  // True once SIGINT, SIGTERM or SIGHUP has arrived (cli/Interrupt.h).
  bool CancelRequested() override;
  bool FileMayBeSent(const std::string& path, const RegionBuffer& file, FileSigner& signer) override {
    return options_.Trust.LetThrough(*this, path, file, signer);
  }
  bool TraceStep(std::string_view label, bool outcome) override;
  void TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) override;
  void TraceNote(std::string_view text) override;
  void AnswerTimed(std::uint32_t beyondLineTimeUs) override { answers_.Add(beyondLineTimeUs); }
  void AnswerWithoutWorkTimed(std::uint32_t beyondLineTimeUs) override { answersWithoutWork_.Add(beyondLineTimeUs); }

  // The run's answers (a slow adapter shows in their median).
  const AnswerDelays& Answers() const { return answers_; }
  const AnswerDelays& AnswersWithoutWork() const { return answersWithoutWork_; }

 private:
  void DrawProgress();
  void ClearProgress();

  DeviceOptions options_;
  bool showProgress_ = false;
  bool progressDrawn_ = false;
  int progressMax_ = 0;
  int progressPosition_ = 0;
  AnswerDelays answers_;
  AnswerDelays answersWithoutWork_;
  station::PageRate pageRate_;
};

// The exit status of a command's result.
int ExitStatusOf(CommandResult result);

// Runs a device command as the window would, with the terminal as its window
// and a serial port object of its own, holding the port's run lock
// (serial/PortLock.h) throughout: a lock that another run holds, or that is
// refused, ends the run before anything is sent (exit 1, the reason on
// stderr). A port failure's reason goes to stderr
// (the window's log has no line for why a port would not open). SIGINT,
// SIGTERM and SIGHUP stop the command before its next page (cli/Interrupt.h);
// a run they stopped exits with 128 + the signal's number and says so on
// stderr.
int RunDeviceCommand(const DeviceOptions& options, const std::function<CommandResult(CommandContext&)>& command);

}  // namespace vireo::cli
