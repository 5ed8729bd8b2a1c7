// The adapter behind a port on Linux: the tty devices that udev reports.

#include "serial/AdapterIdentity.h"
#include "serial/PortNames.h"

namespace vireo {

AdapterIdentity IdentifyAdapter(const std::string& devicePath) {
  if (devicePath.empty()) return {};
  try {
    const std::unique_ptr<TtyDeviceSource> source = CreateSystemTtySource();
    return IdentifyAdapter(*source, devicePath);
  } catch (...) {
    return {};
  }
}

std::string PortDevicePath(const std::string& portName) { return DevicePathForPortName(portName); }

}  // namespace vireo
