#include "fonts/SendFontsCommand.h"

#include "fonts/FontSheet.h"
#include "serial/PortCommandScope.h"
#include "base/FileImage.h"
#include "base/Format.h"
#include "upgrade/PageTransfer.h"
#include "upgrade/UpgradeSequence.h"
#include "base/RegionBuffer.h"
#include "base/TextToIntDef.h"

namespace vireo {

CommandResult SendFontsToDevice(CommandContext& ctx, RegionBuffer& glyphs, bool withConfirmation) {
  CommandHost& host = ctx.Host;
  // The font goes at the start speed: unlike an upgrade, there is no speed
  // switch, so the device must already listen at the speed chosen.
  // What an earlier run showed of the line is not taken for this one.
  ctx.ComSocket.ForgetLineTimeShown();
  host.AppendLog("Connecting....");
  const std::string port = host.PortText();
  const std::int32_t speed = TextToIntDef(host.SpeedText(), 9600);
  CommandResult result = CommandResult::DeviceFailed;
  if (ctx.ComSocket.Connect(port, static_cast<std::uint32_t>(speed))) {
    host.AppendLog("Connected.");
    host.AppendLog(Format("Port: %s", port.c_str()));
    host.AppendLog(Format("Baudrate: %i", static_cast<int>(ctx.ComSocket.State.BaudRate)));
    host.AppendLog("Fonts sending...");
    host.RegionBegins("font");
    BoardFailure why;
    const bool sent = SendPages(ctx, RegionKind::Flash, kFontPageSize, glyphs, withConfirmation, kFontFirstPage, &why);
    host.RegionEnds("font", sent);
    if (!sent && host.CancelRequested()) {
      // Stopped on request, not a failed transfer: no error line.
      result = CommandResult::Interrupted;
      why.Kind = std::string(kFailureInterrupted);
      why.Attempts.clear();
      why.Region = "font";
      host.RunFailed(why);
    } else if (sent) {
      host.AppendLog("Fonts sending is completed successfully.");
      result = CommandResult::Succeeded;
    } else {
      host.AppendLog("Fonts sending error.");
      RegionFailed(ctx, "font", why);
    }
  } else {
    // The font upload has no line of its own for a port that does not open.
    BoardFailure failure;
    failure.Kind = std::string(kFailurePortOpen);
    failure.Line = "Connecting....";
    host.RunFailed(failure);
  }
  ctx.ComSocket.Close();
  host.AppendLog("Port disconnected.");
  return result;
}

bool LoadFontSheet(CommandHost& host, const std::string& path, RegionBuffer& glyphs) {
  host.AppendLog("Reading a file...");
  const RegionBuffer file = LoadWholeFile(path);
  host.FileRead(path, file);
  host.AppendLog(Format("The file size was read: %i bytes.", static_cast<int>(file.Size())));
  FileSigner signer;
  if (!host.FileMayBeSent(path, file, signer)) return false;
  ConvertFontSheet(file.Bytes(), glyphs);
  return true;
}

CommandResult SendFontsCommand::Button1Click(CommandContext& ctx) {
  CommandHost& host = ctx.Host;
  const auto chosen =
      host.ChooseFile(FileDialogFor("Open font", "Font files *.bmp|*.bmp|All files|*.*", ".bmp", LastFontFileName));
  if (!chosen) return CommandResult::Cancelled;
  LastFontFileName = *chosen;
  const bool withConfirmation = host.WithConfirmation();

  return RunInExceptionScope(host, &ctx.ComSocket, [&] {
    RegionBuffer glyphs;
    if (!LoadFontSheet(host, LastFontFileName, glyphs)) return CommandResult::FileError;
    return SendFontsToDevice(ctx, glyphs, withConfirmation);
  });
}

}  // namespace vireo
