#pragma once

#include <string_view>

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

// Whether the port's last failure says that its device went away (the
// adapter pulled, the node gone).
bool PortWentAway(const TCOMSocket& port);

// A region's transfer ended early: tells the host why (RunFailed), as the
// transfer said (`why`) with the region's name, a port gone away making it
// port_lost.
void RegionFailed(CommandContext& ctx, std::string_view region, BoardFailure why);

}  // namespace vireo
