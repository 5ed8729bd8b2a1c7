#pragma once

#include <string>

#include "serial/PortDiscovery.h"

namespace vireo {

// Who made the adapter behind a port, as the system knows it: the USB vendor
// and product IDs (four hex digits each) and the serial number. Empty texts
// for a port that is not a USB adapter, or where the system does not tell.
struct AdapterIdentity {
  std::string VendorId;
  std::string ProductId;
  std::string SerialNumber;
};

// The identity of the tty device that `devicePath` leads to (after its
// symbolic links: /dev/serial/by-id/... names its ttyUSB), from `source`.
// Never throws: a failing enumeration gives what it found, possibly nothing.
AdapterIdentity IdentifyAdapter(TtyDeviceSource& source, const std::string& devicePath);

// The same from this system: udev on Linux (LinuxAdapterIdentity.cpp); on
// Windows (WindowsAdapterIdentity.cpp) the registry's port map carries no
// USB identity, so the result is empty.
AdapterIdentity IdentifyAdapter(const std::string& devicePath);

// The device that a port name opens, for the board log: on Linux the path
// that the name maps to (a pin or the fixed rule); on Windows the driver's
// device that the registry's serial-port map gives the COM name
// ("\\Device\\Serial4"). Empty when there is none.
std::string PortDevicePath(const std::string& portName);

}  // namespace vireo
