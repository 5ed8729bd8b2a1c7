#pragma once

#include <string>

#include "upgrade/CommandContext.h"

namespace vireo {

// The Upgrade command (ButtonFlashClick's work): the user picks a firmware
// package; it is read, checked and sent to the device.
class UpgradeCommand {
 public:
  // The file confirmed last in this command's dialog, for the program's run.
  std::string LastFirmwareFileName;

  // Runs the whole command. The caller disables its controls around it.
  CommandResult Run(CommandContext& ctx);
};

}  // namespace vireo
