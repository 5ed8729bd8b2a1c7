#pragma once

#include "upgrade/CommandContext.h"
#include "upgrade/FirmwarePackage.h"

namespace vireo {

// The device stage of the Upgrade command: connects at the chosen speed, reads
// the bootloader's protocol version (confirmed mode only), reconnects at
// 115200 baud, checks the package's DeviceID, sends the flash, EEPROM and
// flash_rbf regions, restarts the device and closes the port, logging every
// step. Succeeded only when the restart went out after every region was
// accepted; DeviceFailed otherwise (a refused flash_rbf region included);
// Interrupted when the host asked to stop (CommandHost::CancelRequested): the
// stage then sends nothing more, the device is not restarted, and the port is
// closed with "Port disconnected." as on every other path.
CommandResult UpgradeDevice(CommandContext& ctx, FirmwarePackage& package, bool withConfirmation);

}  // namespace vireo
