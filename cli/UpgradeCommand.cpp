#include <memory>

#include "cli/CliHost.h"
#include "cli/Subcommands.h"
#include "upgrade/UpgradeCommand.h"

namespace vireo::cli {

void AddUpgradeCommand(CLI::App& app, CommandAction& action) {
  auto options = std::make_shared<DeviceOptions>();
  CLI::App* command = app.add_subcommand(
      "upgrade",
      "Upgrade the device's firmware with a package (.fw), as the window's Upgrade button does: "
      "connect at --speed, read the bootloader's protocol version (rs485 only), reconnect at 115200 "
      "baud, send the flash, EEPROM and flash_rbf regions and restart the device. Exit 0 only when "
      "the restart was sent after every region was accepted; 1 when the port or the device failed; "
      "3 on a file or package error.");
  command->add_option("PACKAGE", options->File, "Firmware package file (.fw)")->required();
  AddDeviceOptions(*command, *options);
  command->callback([&action, options] {
    action = [options] {
      return RunDeviceCommand(*options, [](CommandContext& ctx) { return UpgradeCommand().Run(ctx); });
    };
  });
}

}  // namespace vireo::cli
