#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/AnswerDelays.h"
#include "base/BoardLog.h"
#include "base/CommandHost.h"
#include "base/RegionBuffer.h"

namespace vireo {

// What a board's record says of the file it was given: the name as given,
// and, from the bytes the command read to send (CommandHost::FileRead), their
// SHA-256 and CRC-32 and, for a firmware package, the header's DeviceID. A
// file that could not be read, or a package without a header, leaves those
// fields empty.
struct BoardFileFacts {
  std::string File;
  std::string Sha256;
  std::string Crc32;
  std::optional<int> DeviceId;
  FileSigner Signer;  // who signed it, when its signature was checked and good
};
BoardFileFacts BoardFileFactsOf(const std::string& path, const RegionBuffer& file, bool firmwarePackage);

// Every device run ends with this line; a board's record (and the station's
// view of a failed board) keeps the one before it, which says why.
inline constexpr std::string_view kPortClosedLine = "Port disconnected.";

// The command names a board record carries.
inline constexpr const char* kUpgradeCommandName = "upgrade";
inline constexpr const char* kFontsCommandName = "fonts";

// Gathers the facts of one board's run for its record: the host that a
// command runs with, wrapped around the real one (the window, the terminal,
// a port of a run on many ports), to which it passes every call unchanged.
// It notes the file chosen, the protocol version the device answered, the
// regions accepted, the failed page attempts, the answers' time beyond their
// line time (median), the last log line and why the run failed (RunFailed;
// a stop, a file error and a refused signature it tells itself); the
// port's device and its adapter's identity are looked up when it is made,
// before the run touches the port.
class BoardRunFacts final : public CommandHost {
 public:
  // `command`: kUpgradeCommandName or kFontsCommandName.
  BoardRunFacts(CommandHost& host, std::string command);

  // The file, when the command does not read it (a run on many ports reads
  // it once, before the ports' runs).
  void SetFile(BoardFileFacts facts) { file_ = std::move(facts); }

  // The record of the run that ended with `result` and, for vireo-boot,
  // `exitStatus`. `operatorName` empty: the login name.
  BoardRecord Record(CommandResult result, int exitStatus, const std::string& operatorName, int board) const;

  void AppendLog(const std::string& line) override;
  std::optional<std::string> ChooseFile(const FileDialogOptions& options) override;
  void FileRead(const std::string& path, const RegionBuffer& file) override;
  bool FileMayBeSent(const std::string& path, const RegionBuffer& file, FileSigner& signer) override {
    const bool allowed = host_.FileMayBeSent(path, file, signer);
    file_.Signer = signer;
    signatureRefused_ = !allowed;
    return allowed;
  }
  std::string PortText() override { return host_.PortText(); }
  std::string SpeedText() override { return host_.SpeedText(); }
  bool WithConfirmation() override { return host_.WithConfirmation(); }
  void SetProgressMax(int max) override { host_.SetProgressMax(max); }
  void SetProgressPosition(int position) override { host_.SetProgressPosition(position); }
  void RegionBegins(std::string_view region) override { host_.RegionBegins(region); }
  void RegionEnds(std::string_view region, bool accepted) override;
  void PageAttemptFailed() override;
  void PageAttemptBegins(int attempt, int limit) override { host_.PageAttemptBegins(attempt, limit); }
  void RunFailed(const BoardFailure& failure) override;
  void ProtocolVersionRead(int version) override;
  void AnswerTimed(std::uint32_t beyondLineTimeUs) override {
    answers_.Add(beyondLineTimeUs);
    host_.AnswerTimed(beyondLineTimeUs);
  }
  void AnswerWithoutWorkTimed(std::uint32_t beyondLineTimeUs) override { host_.AnswerWithoutWorkTimed(beyondLineTimeUs); }
  void ProcessMessages() override { host_.ProcessMessages(); }
  bool CancelRequested() override { return host_.CancelRequested(); }
  bool TraceStep(std::string_view label, bool outcome) override { return host_.TraceStep(label, outcome); }
  void TraceBytes(std::string_view label, const std::uint8_t* bytes, std::size_t count) override {
    host_.TraceBytes(label, bytes, count);
  }
  void TraceNote(std::string_view text) override { host_.TraceNote(text); }

 private:
  CommandHost& host_;
  std::string command_;
  std::string port_;
  std::string device_;
  std::string vendorId_, productId_, serialNumber_;
  std::chrono::steady_clock::time_point start_;
  BoardFileFacts file_;
  std::optional<int> protocolVersion_;
  std::string lastLine_;
  BoardFailure failure_;  // the first the run told (RunFailed)
  bool signatureRefused_ = false;
  int regionsSent_ = 0;
  int failedAnswers_ = 0;
  AnswerDelays answers_;
};

// The outcome word of a command's result: "passed", "failed", "interrupted".
std::string BoardOutcome(CommandResult result);

// The exit status that vireo-boot gives a result without a signal (the
// window's records use it): 0 passed, 1 failed, 3 a file error.
int BoardExitStatus(CommandResult result);

// Whether a command's run gets a board record: not when the file dialog was
// cancelled. A file that could not be read or was refused (its signature)
// gets one that says so (failure kind file or signature), though no port was
// opened: the board on the fixture was not upgraded.
inline bool RunGetsBoardRecord(CommandResult result) { return result != CommandResult::Cancelled; }

// Why a run that ended with `result` failed, from what its steps told
// (`told`, empty when none) and the run's last line: none when it passed; a
// stop asked for is "interrupted" whatever the step under way found (its
// region and page kept); a file error is "file", or "signature" when the
// file's signature was refused. The line is the one that says why, or the
// last line when no step said.
BoardFailure FailureOfRun(CommandResult result, const BoardFailure& told, const std::string& lastLine,
                          bool signatureRefused = false);

}  // namespace vireo
