#pragma once

// Port discovery on Windows: the registry's serial-port map.

#include <string>
#include <vector>

#include "serial/PortDiscovery.h"

namespace vireo {

// Where a serial-port map lives: the system's is
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM; tests use a key of their
// own under HKEY_CURRENT_USER.
struct RegistryPortKey {
  bool CurrentUser = false;  // HKEY_CURRENT_USER instead of HKEY_LOCAL_MACHINE
  std::string Path;
};

RegistryPortKey SystemSerialCommKey();

// One value of the map: the driver's device ("\Device\Serial4") and the port
// name as its data ("COM5").
struct RegisteredPort {
  std::string DeviceName;
  std::string PortName;
};

// The values of the key, in the order the registry enumerates them. The key
// is opened for reading only. A missing key gives none; a value whose data is
// not text ends the listing there, keeping the ports read before it; text
// data of size 0 gives an empty name. Nothing is reported.
std::vector<RegisteredPort> ReadRegisteredPorts(const RegistryPortKey& key);

// The ports of a map ordered by ComparePortNumbers (ties by name), each with
// its driver's device and, where Windows has one, its friendly name from
// `friendlyNames` (port name, friendly name) as the description.
std::vector<SerialPortInfo> ListRegisteredPorts(const RegistryPortKey& key,
                                                const std::vector<std::pair<std::string, std::string>>& friendlyNames);

// The friendly names that Windows gives the present ports of the Ports class
// ("USB Serial Port (COM7)"), by port name; none where it has none.
std::vector<std::pair<std::string, std::string>> PortFriendlyNames();

}  // namespace vireo
