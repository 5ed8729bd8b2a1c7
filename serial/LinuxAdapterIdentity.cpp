// The adapter behind a port on Linux: the tty devices that udev reports.

#include "serial/AdapterIdentity.h"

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

}  // namespace vireo
