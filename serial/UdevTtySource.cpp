// The tty devices of a live Linux system, through libudev. Only sysfs is
// read (attributes and parents), not the udev database, so that the listing
// also works in containers and on systems without a running udev daemon.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "serial/LinuxUdev.h"
#include "serial/PortDiscovery.h"

namespace vireo {

namespace {

std::string Attribute(udev_device* device, const char* name) {
  return UdevText(udev_device_get_sysattr_value(device, name));
}

// Layers between a tty and its hardware that say nothing about the hardware:
// the serial core's port devices and the USB serial framework's ports.
bool IsSerialLayer(std::string_view subsystem) { return subsystem == "serial-base" || subsystem == "usb-serial"; }

TtyDevice Describe(udev_device* tty) {
  TtyDevice device;
  device.SysName = UdevText(udev_device_get_sysname(tty));
  device.DevicePath = UdevText(udev_device_get_devnode(tty));

  const std::string type = Attribute(tty, "type");
  if (!type.empty()) {
    char* end = nullptr;
    const long value = std::strtol(type.c_str(), &end, 10);
    device.UartType = end != type.c_str() ? static_cast<int>(value) : -1;
  }

  // Parents belong to the child and must not be unreferenced.
  udev_device* hardware = udev_device_get_parent(tty);
  device.HasHardware = hardware != nullptr;
  while (hardware != nullptr && IsSerialLayer(UdevText(udev_device_get_subsystem(hardware)))) {
    hardware = udev_device_get_parent(hardware);
  }
  if (hardware != nullptr) {
    device.Bus = UdevText(udev_device_get_subsystem(hardware));
    device.BusId = UdevText(udev_device_get_sysname(hardware));
    device.Driver = UdevText(udev_device_get_driver(hardware));
  }

  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb != nullptr) {
    device.Bus = "usb";
    device.Product = Attribute(usb, "product");
    device.Manufacturer = Attribute(usb, "manufacturer");
    device.SerialNumber = Attribute(usb, "serial");
    device.VendorId = Attribute(usb, "idVendor");
    device.ProductId = Attribute(usb, "idProduct");
  }
  return device;
}

class UdevTtySource final : public TtyDeviceSource {
 public:
  void Enumerate(const std::function<void(const TtyDevice&)>& visit) override {
    const std::lock_guard lock(UdevLock());
    UdevPtr<udev> context(udev_new());
    if (!context) return;
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return;
    if (udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0) return;
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) return;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
      if (!tty) continue;
      // sysfs shows the host's devices also where /dev lacks their nodes (a
      // container): a port that cannot be opened is not worth listing.
      const char* node = udev_device_get_devnode(tty.get());
      if (node == nullptr || ::access(node, F_OK) != 0) continue;
      visit(Describe(tty.get()));
    }
  }
};

}  // namespace

std::mutex& UdevLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TtyDeviceSource> CreateSystemTtySource() { return std::make_unique<UdevTtySource>(); }

std::vector<SerialPortInfo> ListPortDetails() {
  const auto source = CreateSystemTtySource();
  return ListPortDetails(*source, GetPortPins());
}

}  // namespace vireo
