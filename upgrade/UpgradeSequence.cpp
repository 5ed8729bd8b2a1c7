#include "upgrade/UpgradeSequence.h"

#include "upgrade/BootFrame.h"
#include "base/Format.h"
#include "upgrade/PageAnswers.h"
#include "upgrade/PageTransfer.h"
#include "base/TextToIntDef.h"

namespace vireo {

namespace {

constexpr std::uint32_t kDefaultSpeed = 9600;
// The bootloader listens at this speed after the version exchange; no request
// tells it to switch.
constexpr std::uint32_t kTransferSpeed = 115200;
constexpr std::uint32_t kVersionAnswerTimeoutMs = 3000;
constexpr std::uint32_t kVersionPollMs = 10;
constexpr std::uint32_t kRestartSettleMs = 500;

// Tells the host why the run fails, after the line that says so.
void Fails(CommandHost& host, std::string_view kind, std::string line) {
  BoardFailure failure;
  failure.Kind = std::string(kind);
  failure.Line = std::move(line);
  host.RunFailed(failure);
}

}  // namespace

bool PortWentAway(const TCOMSocket& port) {
  const SerialFailure kind = port.LastError().Kind;
  return kind == SerialFailure::Disconnected || kind == SerialFailure::NoSuchDevice;
}

void RegionFailed(CommandContext& ctx, std::string_view region, BoardFailure why) {
  why.Region = std::string(region);
  // A write or an answer that failed because the adapter went: the port is lost.
  if (why.Kind != kFailurePageNumberRefused && PortWentAway(ctx.ComSocket)) {
    why.Kind = std::string(kFailurePortLost);
    why.Attempts.clear();
  }
  if (why.Kind.empty()) why.Kind = std::string(kFailureWrite);
  ctx.Host.RunFailed(why);
}

namespace {

// `again`: the port had been open in this run; a port that is then gone was
// lost, not refused.
bool ConnectAndReport(CommandContext& ctx, std::uint32_t baud, bool again = false) {
  const std::string port = ctx.Host.PortText();
  if (!ctx.ComSocket.Connect(port, baud)) {
    ctx.Host.AppendLog("Error opening port.");
    Fails(ctx.Host, again && PortWentAway(ctx.ComSocket) ? kFailurePortLost : kFailurePortOpen, "Error opening port.");
    return false;
  }
  ctx.Host.AppendLog("Connected.");
  ctx.Host.AppendLog(Format("Port: %s", port.c_str()));
  ctx.Host.AppendLog(Format("Baudrate: %i", static_cast<int>(ctx.ComSocket.State.BaudRate)));
  return true;
}

// Asks for the protocol version; one attempt. Leaves the answer in `frame`.
bool ReadProtocolVersion(CommandContext& ctx, BootFrame& frame) {
  CommandHost& host = ctx.Host;
  TCOMSocket& port = ctx.ComSocket;
  host.AppendLog("Reading protocol version...");
  frame.SetCommand(blcCmdVersion);
  frame.SetCheckSum();
  // Bytes already waiting may be an answer to an earlier request (a probe's):
  // then how soon the answer came tells nothing of the line.
  const bool nothingWaiting = port.InQueue() == 0;
  const std::uint32_t beganUs = ctx.Clock.GetMicroseconds();
  // Not checked: a failed write shows up as a missing answer.
  port.Write(frame.Data(), BootFrame::kSize);
  host.TraceBytes(">>", frame.Data(), BootFrame::kSize);
  frame.ClearParams();

  const bool ok = host.TraceStep("WaitForData", port.WaitForData(BootFrame::kSize, kVersionAnswerTimeoutMs, nullptr, kVersionPollMs)) &&
                  host.TraceStep("Read", port.Read(frame.Data(), BootFrame::kSize) == BootFrame::kSize) &&
                  host.TraceStep("IsCorrectCheckSum", frame.IsCorrectCheckSum()) &&
                  host.TraceStep("Is blcAckVersion", frame.Command() == blcAckVersion);
  if (!ok) {
    host.AppendLog("The protocol version has not been read..");
    Fails(host, PortWentAway(port) ? kFailurePortLost : kFailureNoVersion, "The protocol version has not been read..");
    return false;
  }
  host.TraceBytes("<<", frame.Data(), BootFrame::kSize);
  // The request's 7 bytes and the answer's 7 at 10 bits a byte.
  const std::uint64_t lineTimeUs =
      port.State.BaudRate == 0 ? 0 : std::uint64_t{2 * BootFrame::kSize} * 10u * 1000000u / port.State.BaudRate;
  const std::uint32_t elapsedUs = ctx.Clock.GetMicroseconds() - beganUs;
  const auto beyond = static_cast<std::int64_t>(elapsedUs) - static_cast<std::int64_t>(lineTimeUs);
  host.AnswerTimed(beyond > 0 ? static_cast<std::uint32_t>(beyond) : 0u);
  host.AnswerWithoutWorkTimed(beyond > 0 ? static_cast<std::uint32_t>(beyond) : 0u);
  // The first answer of the run: nothing else can be on its way.
  if (nothingWaiting && SoonerThanLineTime(elapsedUs, static_cast<std::uint32_t>(lineTimeUs))) {
    AnswerCameBeforeItsLineTime(ctx);
  }
  host.AppendLog(Format("Protokol version: %i.", static_cast<int>(frame.Param())));
  host.ProtocolVersionRead(frame.Param());
  return true;
}

struct RegionStep {
  RegionKind Kind;
  const char* Name;
  const char* Heading;
  const char* ErrorLine;
  const char* DoneLine;  // nullptr: the region has no success line
};

constexpr RegionStep kRegionSteps[] = {
    {RegionKind::Flash, "flash", "Flash sending...", "Flash sending error.", "Flash sending is completed successfully..."},
    {RegionKind::Eeprom, "eeprom", "Eeprom sending...", "Eeprom sending error.", "Eeprom sending is completed successfully..."},
    {RegionKind::FlashRbf, "flash_rbf", "Flash_rbf sending...", "Flash_rbf sending error.", nullptr},
};

CommandResult SendRegionsAndRestart(CommandContext& ctx, FirmwarePackage& package, bool withConfirmation,
                                    std::uint8_t version, BootFrame& frame) {
  CommandHost& host = ctx.Host;
  if (package.Header.DeviceID != version) {
    host.AppendLog("Incompatible version of the protocol..");
    Fails(host, kFailureWrongVersion, "Incompatible version of the protocol..");
    return CommandResult::DeviceFailed;
  }

  bool allAccepted = true;
  AnswerLine line;
  for (const RegionStep& step : kRegionSteps) {
    if (host.CancelRequested()) return CommandResult::Interrupted;
    host.AppendLog(step.Heading);
    host.RegionBegins(step.Name);
    BoardFailure why;
    const TransferEnd end = SendRegion(ctx, step.Kind, package.Header.PageSize(step.Kind), package.Region(step.Kind),
                                       withConfirmation, 0, &line, &why);
    const bool sent = end == TransferEnd::Sent;
    host.RegionEnds(step.Name, sent);
    // Stopped on request: not a failed region, and the device is not
    // restarted with a region half written.
    if (host.CancelRequested()) {
      if (!sent) {
        why.Kind = std::string(kFailureInterrupted);
        why.Attempts.clear();
        why.Region = step.Name;
        host.RunFailed(why);
      }
      return CommandResult::Interrupted;
    }
    if (!sent) {
      host.AppendLog(step.ErrorLine);
      RegionFailed(ctx, step.Name, why);
      allAccepted = false;
      // The flash_rbf region is the last: the device is restarted all the
      // same, unless the answers went out of step, when a page reported sent
      // may be missing from any region.
      if (step.DoneLine != nullptr || end == TransferEnd::OutOfStep) return CommandResult::DeviceFailed;
    } else if (step.DoneLine != nullptr) {
      host.AppendLog(step.DoneLine);
    }
  }

  host.AppendLog("Device restart ...");
  // Byte 0 is the start byte here: from Init, or from the valid version answer.
  frame.SetCommand(blcCmdRestart);
  frame.SetCheckSum();
  // No answer comes: "Upgrade completed." means the frame was handed to the port.
  ctx.ComSocket.Write(frame.Data(), BootFrame::kSize);
  ctx.Clock.Sleep(kRestartSettleMs);
  host.AppendLog("Upgrade completed.");
  return allAccepted ? CommandResult::Succeeded : CommandResult::DeviceFailed;
}

}  // namespace

CommandResult UpgradeDevice(CommandContext& ctx, FirmwarePackage& package, bool withConfirmation) {
  CommandHost& host = ctx.Host;
  CommandResult result = CommandResult::DeviceFailed;
  // A stop asked for during a step ends the stage after that step.
  const auto stopped = [&] {
    if (!host.CancelRequested()) return false;
    result = CommandResult::Interrupted;
    return true;
  };

  // What an earlier run showed of the line is not taken for this one.
  ctx.ComSocket.ForgetLineTimeShown();
  host.AppendLog("Connecting....");
  const auto speed = static_cast<std::uint32_t>(TextToIntDef(host.SpeedText(), static_cast<std::int32_t>(kDefaultSpeed)));
  if (ConnectAndReport(ctx, speed) && !stopped()) {
    BootFrame frame;
    // In timed mode nothing is read and the version byte stays 0.
    if ((!withConfirmation || ReadProtocolVersion(ctx, frame)) && !stopped()) {
      const std::uint8_t version = frame.Param();
      ctx.ComSocket.Close();
      host.AppendLog("Switching to 115200...");
      if (ConnectAndReport(ctx, kTransferSpeed, true)) {
        result = SendRegionsAndRestart(ctx, package, withConfirmation, version, frame);
      }
    }
  }

  ctx.ComSocket.Close();
  host.AppendLog("Port disconnected.");
  return result;
}

}  // namespace vireo
