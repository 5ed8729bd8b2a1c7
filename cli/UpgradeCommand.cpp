/*
 * Adds the upgrade subcommand and supplies the stages that a run on several ports or a station
 * needs: reading the package, checking the serial numbers against it, and sending it to a device.
 * Parsing only stores an action; the work starts when that action is called. The stages share one
 * package and one set of options, and each device run works on its own copy of the regions.
 */
#include <cstdio>
#include <memory>

#include "cli/CliHost.h"
#include "cli/LineRecords.h"
#include "cli/MultiPortRun.h"
#include "cli/Station.h"
#include "cli/Subcommands.h"
#include "serials/SerialFormat.h"
#include "upgrade/BoardRun.h"
#include "upgrade/PackageStage.h"
#include "upgrade/UpgradeCommand.h"
#include "upgrade/UpgradeSequence.h"

namespace vireo::cli {

namespace {

// The package is read once; every port sends a copy of its regions, which
// its page transfer pads in place, with the board's serial number written
// into the copy (`options.SerialNumbers`, settled by the time the run reads
// the package).
DeviceStages UpgradeStages(std::shared_ptr<DeviceOptions> options) {
  // Shared by the three stages below, which outlive this function. ReadFile fills it, so it has to
  // succeed before Refusal or RunOnDevice is called.
  auto package = std::make_shared<FirmwarePackage>();
  DeviceStages stages;
  stages.Regions = 3;
  stages.ReadFile = [package, options](CommandHost& host) {
    return LoadFirmwarePackage(host, options->File, *package);
  };
  stages.Refusal = [package, options]() -> std::string {
    // Without a serial number plan there is nothing to hold against the package, and the empty
    // text lets the run go on.
    if (options->SerialNumbers == nullptr) return {};
    return SerialPlanRefusal(*options->SerialNumbers, *package);
  };
  stages.RunOnDevice = [package, options](CommandContext& ctx, bool withConfirmation,
                                          std::optional<std::uint64_t> serial) {
    // Ports may run this at the same time, so the shared package is only read here. Padding and
    // the serial number change the copy alone, and the next board starts again from the regions as
    // they were read. Just the header and regions are copied; TrailerCrc32 is not carried over.
    FirmwarePackage copy;
    copy.Header = package->Header;
    copy.Regions = package->Regions;
    // A serial requires options->SerialNumbers to be set, as it is dereferenced without a check.
    // It must be written before UpgradeDevice sends the regions.
    if (serial) serials::WriteSerial(options->SerialNumbers->Format, *serial, copy);
    return UpgradeDevice(ctx, copy, withConfirmation);
  };
  return stages;
}

}  // namespace

void AddUpgradeCommand(CLI::App& app, CommandAction& action) {
  // Shared because the parser writes into these options after this function has returned, and the
  // stored action reads them later still.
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
  // `action` is captured by reference, so the caller's variable must live until parsing is done;
  // the options are held by value through their pointer.
  command->callback([&action, options] {
    action = [options] {
      return RunDeviceCommandAsAsked(*options, kUpgradeCommandName, UpgradeStages(options),
                                     [](CommandContext& ctx) { return UpgradeCommand().Run(ctx); });
    };
  });
}

}  // namespace vireo::cli
