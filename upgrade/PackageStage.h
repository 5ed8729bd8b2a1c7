#pragma once

#include <string>

#include "base/CommandHost.h"
#include "upgrade/FirmwarePackage.h"

namespace vireo {

// The Upgrade command's first stage: loads the file whole into the package's
// image, logs "Reading file..." and its size, reads the records and refuses a
// package that cannot be sent. True when the package may go to the device.
// File and stream errors are thrown, for the command's exception scope.
bool LoadFirmwarePackage(CommandHost& host, const std::string& path, FirmwarePackage& package);

// The package stage alone on one file, in the command's exception scope, as
// `vireo-boot inspect` runs it: Succeeded when the package could be sent to a
// device, FileError otherwise.
CommandResult InspectPackage(CommandHost& host, const std::string& path);

}  // namespace vireo
