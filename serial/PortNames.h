#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireo {

// Port names on Linux. A port keeps the name "COM" and a number, and the
// number maps onto a device by a fixed rule, so that a name never moves to
// another device when a second adapter is plugged in:
//   COM1   .. COM99   /dev/ttyS0   .. /dev/ttyS98   (COMn is ttyS(n-1))
//   COM100 .. COM199  /dev/ttyUSB0 .. /dev/ttyUSB99 (USB serial adapters)
//   COM200 .. COM299  /dev/ttyACM0 .. /dev/ttyACM99 (USB modems, CDC ACM)
//   COM300 and up     /dev/ttyAMA0 and up           (on-board UARTs of ARM boards)
// A pin names one device by hand (e.g. COM9=/dev/serial/by-id/usb-FTDI_...)
// and wins over the fixed rule.

constexpr std::string_view kPortNamePrefix = "COM";

// "COM" and the number in decimal, e.g. "COM3", "COM-3".
std::string PortNameOf(std::int32_t portNumber);

// The device of a port number by the fixed rule, or an empty text.
std::string FixedDevicePath(std::int32_t portNumber);

// The port number that the fixed rule gives a device path, or 0.
std::int32_t FixedPortNumber(std::string_view devicePath);

// Whether `name` is taken as a device path as it stands: an absolute path.
bool IsDevicePathName(std::string_view name);

struct PortPin {
  std::int32_t PortNumber = 0;
  std::string DevicePath;
};

// Reads one pin from a name and a device, such as "COM9" and
// "/dev/serial/by-id/usb-FTDI_...". The name follows the rule of port names
// (upper-case "COM", then a number other than 0); the device must be an
// absolute path. False when either is not.
bool ParsePortPin(std::string_view name, std::string_view devicePath, PortPin& pin);

// The pins of section [Ports] of a settings file, one a key:
// COM9=/dev/serial/by-id/usb-FTDI_... names that device COM9 whatever number
// the system gives it. Keys that are not port names and values that are not
// absolute paths are left out; a file that cannot be read gives none.
std::vector<PortPin> ReadPortPins(const std::string& settingsFileName);

// The pins of this process, read by every open and every listing. A later pin
// of the same number replaces an earlier one.
void SetPortPins(const std::vector<PortPin>& pins);
std::vector<PortPin> GetPortPins();

// The device that a port number opens: its pin, or else the fixed rule; an
// empty text when there is none.
std::string DevicePathForPort(std::int32_t portNumber);

// The device that a port name opens: a device path as it stands, a COM name
// through DevicePathForPort; an empty text when there is none.
std::string DevicePathForPortName(std::string_view name);

}  // namespace vireo
