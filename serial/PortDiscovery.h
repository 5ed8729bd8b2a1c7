#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/PortNames.h"

namespace vireo {

// One tty device of the system as the enumeration reports it, before it is
// judged to be a serial port.
struct TtyDevice {
  std::string SysName;     // "ttyUSB0"
  std::string DevicePath;  // "/dev/ttyUSB0"
  // A device (USB, PCI, platform, PnP) stands behind the tty; false for the
  // virtual consoles, pseudo-terminals and the like.
  bool HasHardware = false;
  // The serial core's port type; 0 is a placeholder with no UART found at its
  // address (the 8250 driver registers a fixed number of those); -1 when the
  // tty is not a serial-core port (USB adapters, CDC ACM).
  int UartType = -1;
  std::string Bus;     // the hardware's subsystem: "usb", "pci", "pnp", "platform", "amba"
  std::string BusId;   // that device's name on its bus: "1-1.2:1.0", "0000:03:00.0", "00:00"
  std::string Driver;  // "ftdi_sio", "cdc_acm", "serial", "serial8250"
  // USB devices only.
  std::string Product;
  std::string Manufacturer;
  std::string SerialNumber;
  std::string VendorId;   // four hex digits
  std::string ProductId;  // four hex digits
};

// Where the tty devices come from: libudev on a live system, a table in tests.
class TtyDeviceSource {
 public:
  virtual ~TtyDeviceSource() = default;
  // Reports every tty device; may throw part-way, after some were reported.
  virtual void Enumerate(const std::function<void(const TtyDevice&)>& visit) = 0;
  // The device a path leads to after its symbolic links ("/dev/serial/by-id/
  // usb-FTDI_..." to "/dev/ttyUSB0"); an empty text when there is none.
  virtual std::string ResolveDevice(const std::string& path);
};

// The tty devices of this system, read through libudev from sysfs (Linux).
std::unique_ptr<TtyDeviceSource> CreateSystemTtySource();

// Whether a tty device is a serial port worth listing: it has hardware
// behind it, and it is not an 8250 placeholder without a UART.
bool IsSerialPort(const TtyDevice& device);

// One line of the detailed listing.
struct SerialPortInfo {
  std::string Name;        // "COM100", or the device path when no name maps to it
  std::string DevicePath;  // what the name opens (Windows: the driver's device, "\\Device\\Serial4")
  std::string Description;
  bool Pinned = false;
};

// The serial ports with their names, device paths and descriptions, ordered
// by ComparePortNumbers (ties by device path). A device takes the name of a
// pin that leads to it, or else its fixed name; a device whose fixed name is
// taken by a pin to another device, or that has no fixed name, is named by
// its device path. A pin whose device does not exist is left out.
std::vector<SerialPortInfo> ListPortDetails(TtyDeviceSource& source, const std::vector<PortPin>& pins);
// The serial ports of this system, in the same order: on Linux the tty
// devices and this process's pins (UdevTtySource.cpp), on Windows the ports
// that the registry's serial-port map lists (WindowsRegistryPortSource.cpp).
std::vector<SerialPortInfo> ListPortDetails();

// Fills `target` with the names of the serial ports, ordered by their
// numbers: cleared first, then the names only. Nothing is reported: a failing
// enumeration gives the ports found before it failed, possibly none.
void ListPorts(std::vector<std::string>& target, TtyDeviceSource& source, const std::vector<PortPin>& pins);
// The same from this system's listing (ListPortDetails()).
void ListPorts(std::vector<std::string>& target);

// The sort order of port names: the number that TextToIntDef (default 0)
// reads from up to 16 characters after a three-letter prefix such as "COM".
// Negative when a's number is smaller, 0 when equal, positive when larger.
int ComparePortNumbers(const std::string& a, const std::string& b);
int ComparePortNumbers(const std::vector<std::string>& names, std::size_t index1, std::size_t index2);

// The USB line of a description: "FT232R USB UART, FTDI, serial A10K1234, 0403:6001".
std::string DescribeTtyDevice(const TtyDevice& device);

}  // namespace vireo
