#include <cstdio>
#include <memory>

#include "cli/CliHost.h"
#include "cli/MultiPortRun.h"
#include "cli/Station.h"
#include "cli/Subcommands.h"
#include "upgrade/BoardRun.h"
#include "upgrade/PackageStage.h"
#include "upgrade/UpgradeCommand.h"
#include "upgrade/UpgradeSequence.h"

namespace vireo::cli {

namespace {

// The package is read once; every port sends a copy of its regions, which
// its page transfer pads in place.
DeviceStages UpgradeStages(const std::string& file) {
  auto package = std::make_shared<FirmwarePackage>();
  DeviceStages stages;
  stages.Regions = 3;
  stages.ReadFile = [package, file](CommandHost& host) { return LoadFirmwarePackage(host, file, *package); };
  stages.RunOnDevice = [package](CommandContext& ctx, bool withConfirmation) {
    FirmwarePackage copy;
    copy.Header = package->Header;
    copy.Regions = package->Regions;
    return UpgradeDevice(ctx, copy, withConfirmation);
  };
  return stages;
}

}  // namespace

void AddUpgradeCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<DeviceOptions>();
  CLI::App* command = app.add_subcommand(
      "upgrade",
      "Upgrade the device's firmware with a package (.fw), as the window's Upgrade button does: "
      "connect at --speed, read the bootloader's protocol version (rs485 only), reconnect at 115200 "
      "baud, send the flash, EEPROM and flash_rbf regions and restart the device. Exit 0 only when "
      "the restart was sent after every region was accepted (on every port given); 1 when the port "
      "or the device failed; 3 on a file or package error.");
  command->add_option("PACKAGE", options->File, "Firmware package file (.fw)")->required();
  AddDeviceOptions(*command, *options);
  command->callback([&action, options] {
    action = [options] {
      return RunDeviceCommandAsAsked(*options, kUpgradeCommandName, UpgradeStages(options->File),
                                     [](CommandContext& ctx) { return UpgradeCommand().Run(ctx); });
    };
  });
}

}  // namespace vireo::cli
