/*
 * Finds the USB identity of a port by resolving its path to a device and picking that device out
 * of the source's enumeration.
 */
#include "serial/AdapterIdentity.h"

namespace vireo {

AdapterIdentity IdentifyAdapter(TtyDeviceSource& source, const std::string& devicePath) {
  AdapterIdentity identity;
  try {
    const std::string device = source.ResolveDevice(devicePath);
    if (device.empty()) return identity;
    source.Enumerate([&](const TtyDevice& tty) {
      // Both sides must be resolved paths, as the match is by exact text.
      if (tty.DevicePath != device) return;
      identity.VendorId = tty.VendorId;
      identity.ProductId = tty.ProductId;
      identity.SerialNumber = tty.SerialNumber;
    });
  } catch (...) {
    // What was found before the enumeration failed.
  }
  return identity;
}

}  // namespace vireo
