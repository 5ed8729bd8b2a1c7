// The adapter behind a port on Windows: the registry's serial-port map names
// the driver's device only, so the USB identity is left empty.

#include "serial/AdapterIdentity.h"

namespace vireo {

AdapterIdentity IdentifyAdapter(const std::string&) { return {}; }

std::string PortDevicePath(const std::string& portName) {
  try {
    for (const SerialPortInfo& port : ListPortDetails()) {
      if (port.Name == portName) return port.DevicePath;
    }
  } catch (...) {
    // A registry that cannot be read: no device named.
  }
  return {};
}

}  // namespace vireo
