/*
 * Turns the events of one command run into a BoardRecord. The constructor takes the port facts and
 * starts the timer, the host callbacks then update plain members as the command runs, and Record
 * reads them all once the result is known. Nothing resets the counters or the kept failure, so
 * each run needs its own BoardRunFacts. FailureOfRun settles the command's result against what the
 * steps told, and the free functions at the end map a result to a word and an exit status.
 */
#include "upgrade/BoardRun.h"

#include <cstdio>

#include "base/MachineId.h"
#include "base/Sha256.h"
#include "serial/AdapterIdentity.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/Tcrc32unit.h"

namespace vireo {

namespace {

// The reader's lines are not the command's: reading the header for the
// record says nothing.
class SilentHost final : public CommandHost {
 public:
  void AppendLog(const std::string&) override {}
  std::optional<std::string> ChooseFile(const FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }
};


}  // namespace

BoardFileFacts BoardFileFactsOf(const std::string& path, const RegionBuffer& file, bool firmwarePackage) {
  BoardFileFacts facts;
  facts.File = path;
  const std::span<const std::uint8_t> bytes(file.Bytes());
  facts.Sha256 = Sha256Hex(bytes);
  char crc[16];
  // Padded to eight digits, so a CRC of 0x1A2B is stored as "00001A2B".
  std::snprintf(crc, sizeof crc, "%08X",
                static_cast<unsigned>(Crc32Update(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0)));
  facts.Crc32 = crc;
  if (firmwarePackage) {
    try {
      FirmwarePackage package;
      SilentHost silent;
      ReadFirmwarePackage(file, package, silent);
      // The reader's return value is ignored on purpose of this test: a package refused at a later
      // record still gives its DeviceID once the header was read. If the reader throws, this line
      // is skipped and DeviceId stays empty.
      if (package.Header.IsSet) facts.DeviceId = package.Header.DeviceID;
    } catch (...) {
      // A package that cannot be read: the command itself says so.
    }
  }
  return facts;
}

BoardRunFacts::BoardRunFacts(CommandHost& host, std::string command)
    : host_(host), command_(std::move(command)), start_(std::chrono::steady_clock::now()) {
  port_ = host_.PortText();
  device_ = PortDevicePath(port_);
  const AdapterIdentity adapter = IdentifyAdapter(device_);
  vendorId_ = adapter.VendorId;
  productId_ = adapter.ProductId;
  serialNumber_ = adapter.SerialNumber;
}

void BoardRunFacts::AppendLog(const std::string& line) {
  // Keeps the line before the closing one, as that is what FailureOfRun falls back on.
  if (line != kPortClosedLine) lastLine_ = line;
  host_.AppendLog(line);
}

std::optional<std::string> BoardRunFacts::ChooseFile(const FileDialogOptions& options) {
  std::optional<std::string> chosen = host_.ChooseFile(options);
  if (chosen) {
    // A new choice drops the hashes and signer of an earlier file; a cancelled dialog leaves them.
    file_ = BoardFileFacts{};
    file_.File = *chosen;
  }
  return chosen;
}

void BoardRunFacts::FileRead(const std::string& path, const RegionBuffer& file) {
  // Replaces the signer too, so FileMayBeSent has to come after this call for the record to name
  // one.
  file_ = BoardFileFactsOf(path, file, command_ == kUpgradeCommandName);
  host_.FileRead(path, file);
}

void BoardRunFacts::RegionEnds(std::string_view region, bool accepted) {
  if (accepted) ++regionsSent_;
  host_.RegionEnds(region, accepted);
}

void BoardRunFacts::PageAttemptFailed() {
  ++failedAnswers_;
  host_.PageAttemptFailed();
}

void BoardRunFacts::RunFailed(const BoardFailure& failure) {
  // Later failures are still passed on, but the record keeps the first.
  if (!failure_.Failed()) failure_ = failure;
  host_.RunFailed(failure);
}

BoardFailure FailureOfRun(CommandResult result, const BoardFailure& told, const std::string& lastLine,
                          bool signatureRefused) {
  if (result == CommandResult::Succeeded || result == CommandResult::Cancelled) return {};
  BoardFailure failure = told;
  if (result == CommandResult::Interrupted) {
    failure.Kind = std::string(kFailureInterrupted);
    // Region and page stay. Clearing the line lets the last log line take its place below.
    failure.Attempts.clear();
    failure.Line.clear();
  } else if (result == CommandResult::FileError) {
    // Whatever a step told is dropped here, including its region and page.
    failure = BoardFailure{};
    failure.Kind = std::string(signatureRefused ? kFailureSignature : kFailureFile);
  } else if (!failure.Failed()) {
    return {};  // no step said why: the record keeps its last line only
  }
  if (failure.Line.empty()) failure.Line = lastLine;
  return failure;
}

void BoardRunFacts::ProtocolVersionRead(int version) {
  protocolVersion_ = version;
  host_.ProtocolVersionRead(version);
}

BoardRecord BoardRunFacts::Record(CommandResult result, int exitStatus, const std::string& operatorName,
                                  int board) const {
  BoardRecord r;
  r.Time = UtcTimestampNow();
  r.RecordId = NewRecordId();
  r.Station = StationName();
  r.MachineId = MachineId();
  r.Operator = operatorName.empty() ? LoginName() : operatorName;
  r.ToolVersion = ToolVersion();
  r.Command = command_;
  r.Port = port_;
  r.Device = device_;
  r.UsbVendorId = vendorId_;
  r.UsbProductId = productId_;
  r.UsbSerial = serialNumber_;
  r.File = file_.File;
  r.FileSha256 = file_.Sha256;
  r.FileCrc32 = file_.Crc32;
  r.DeviceId = file_.DeviceId;
  r.SignatureKeyId = file_.Signer.KeyId;
  r.SignatureComment = file_.Signer.Comment;
  r.ProtocolVersion = protocolVersion_;
  r.Outcome = BoardOutcome(result);
  r.ExitStatus = exitStatus;
  r.Failure = FailureOfRun(result, failure_, lastLine_, signatureRefused_);
  if (result != CommandResult::Succeeded) r.LastLogLine = r.Failure.Failed() ? r.Failure.Line : lastLine_;
  r.RegionsSent = regionsSent_;
  // Set by the command alone: an upgrade counts 3 even when a region of its package is empty.
  r.Regions = command_ == kUpgradeCommandName ? 3 : 1;
  r.FailedAnswers = failedAnswers_;
  // Microseconds to milliseconds: a median of 2500 is recorded as 2.5.
  if (const auto median = answers_.MedianUs()) r.AnswerLatencyMedianMs = *median / 1000.0;
  // Measured up to this call, so Record belongs right at the end of the run.
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  r.Board = board;
  return r;
}

std::string BoardOutcome(CommandResult result) {
  switch (result) {
    case CommandResult::Succeeded: return "passed";
    case CommandResult::Interrupted: return "interrupted";
    default: return "failed";
  }
}

// An interrupted run shares status 1 with a failed one; only the outcome word tells them apart.
int BoardExitStatus(CommandResult result) {
  switch (result) {
    case CommandResult::Succeeded: return 0;
    case CommandResult::FileError: return 3;
    default: return 1;
  }
}

}  // namespace vireo
