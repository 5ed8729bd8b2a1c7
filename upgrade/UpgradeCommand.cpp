/*
 * Asks the host for a package file, loads it and passes it to UpgradeDevice, inside an exception
 * scope given the port.
 */
#include "upgrade/UpgradeCommand.h"

#include "serial/PortCommandScope.h"
#include "upgrade/PackageStage.h"
#include "upgrade/UpgradeSequence.h"

namespace vireo {

CommandResult UpgradeCommand::Run(CommandContext& ctx) {
  CommandHost& host = ctx.Host;
  const auto chosen =
      host.ChooseFile(FileDialogFor("Open firmware", "Firmware files *.fw|*.fw|All files|*.*", ".fw", LastFirmwareFileName));
  if (!chosen) return CommandResult::Cancelled;
  // Set before loading, so even a file that fails to load is passed to the next dialog.
  LastFirmwareFileName = *chosen;
  // Read once, so the whole run keeps one mode.
  const bool withConfirmation = host.WithConfirmation();

  return RunInExceptionScope(host, &ctx.ComSocket, [&] {
    FirmwarePackage package;
    if (!LoadFirmwarePackage(host, LastFirmwareFileName, package)) return CommandResult::FileError;
    return UpgradeDevice(ctx, package, withConfirmation);
  });
}

}  // namespace vireo
