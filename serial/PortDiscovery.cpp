/*
 * Builds the list of serial ports by joining two sources: the tty devices that a TtyDeviceSource
 * reports and the pins set by hand. Collect gathers both before any naming starts; ListPortDetails
 * then lists the pins first, marks the devices they lead to as claimed, and gives the remaining
 * devices their fixed name or their path. The result is sorted once at the end, and the ListPorts
 * variants keep just the names from it.
 */
#include "serial/PortDiscovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/TextToIntDef.h"

namespace vireo {

namespace {

// The serial core's port types that a bench machine is likely to show.
std::string UartTypeName(int type) {
  static const std::map<int, std::string> names{
      {1, "8250"},    {2, "16450"},   {3, "16550"},    {4, "16550A"},   {6, "16650"},
      {7, "16650V2"}, {8, "16750"},   {10, "16C950"},  {14, "NS16550A"}, {32, "AMBA PL011"},
  };
  const auto it = names.find(type);
  // A type missing from the table, such as 5, still gives a usable text: plain "UART".
  return it != names.end() ? it->second + " UART" : "UART";
}

void AppendPart(std::string& text, const std::string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += ", ";
  text += part;
}

// The first three characters are skipped unchecked, so "COM12" gives 12. A name of three
// characters or fewer passes an empty text, and 0 is the fallback for text that is no number.
std::int32_t PortNumberOfName(const std::string& name) {
  const std::string digits = name.size() > 3 ? name.substr(3, 16) : std::string();
  return TextToIntDef(digits, 0);
}

struct Collected {
  std::vector<TtyDevice> Devices;
  std::vector<std::pair<PortPin, std::string>> Pins;  // with the device each leads to
};

// Both steps may fail part-way (a broken sysfs entry, a failing library):
// what was found before the failure is kept and the failure goes unreported,
// so that the port list simply shows fewer ports.
Collected Collect(TtyDeviceSource& source, const std::vector<PortPin>& pins) {
  Collected found;
  try {
    source.Enumerate([&](const TtyDevice& device) {
      if (IsSerialPort(device)) found.Devices.push_back(device);
    });
  } catch (...) {
  }
  // This step has its own try block, so the pins are still resolved after an enumeration that
  // failed part-way.
  try {
    for (const PortPin& pin : pins) {
      std::string target = source.ResolveDevice(pin.DevicePath);
      if (!target.empty()) found.Pins.emplace_back(pin, std::move(target));
    }
  } catch (...) {
  }
  return found;
}

void SortByPortNumber(std::vector<SerialPortInfo>& ports) {
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    const int order = ComparePortNumbers(a.Name, b.Name);
    // Names without a number all compare equal, and std::sort does not keep the order of equal
    // elements. The path and then the name break the tie, so repeated listings come out alike.
    return order != 0 ? order < 0 : std::tie(a.DevicePath, a.Name) < std::tie(b.DevicePath, b.Name);
  });
}

}  // namespace

// canonical follows every symbolic link and needs the final target to exist, so a link to an
// unplugged adapter ends in the error branch and gives an empty text.
std::string TtyDeviceSource::ResolveDevice(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? std::string() : resolved.string();
}

bool IsSerialPort(const TtyDevice& device) {
  // The test is against 0 and not for a positive type, because USB adapters report -1 and must
  // pass.
  return device.HasHardware && device.UartType != 0 && !device.DevicePath.empty();
}

std::string DescribeTtyDevice(const TtyDevice& device) {
  std::string text;
  if (device.Bus == "usb") {
    AppendPart(text, device.Product);
    AppendPart(text, device.Manufacturer);
    if (!device.SerialNumber.empty()) AppendPart(text, "serial " + device.SerialNumber);
    // The colon stays when one of the two IDs is missing: a vendor "0403" alone gives "0403:".
    if (!device.VendorId.empty() || !device.ProductId.empty()) {
      AppendPart(text, device.VendorId + ":" + device.ProductId);
    }
    if (text.empty()) text = "USB serial port";
    return text;
  }
  // Type 4 on bus "pnp" with BusId "00:00" and driver "serial" ends as "16550A UART, pnp 00:00
  // (serial)". Empty parts drop out together with their separators.
  text = device.UartType > 0 ? UartTypeName(device.UartType) : "serial port";
  std::string where = device.Bus;
  if (!device.BusId.empty()) {
    if (!where.empty()) where += ' ';
    where += device.BusId;
  }
  if (!device.Driver.empty()) {
    if (!where.empty()) where += ' ';
    where.append("(").append(device.Driver).append(")");
  }
  AppendPart(text, where);
  return text;
}

std::vector<SerialPortInfo> ListPortDetails(TtyDeviceSource& source, const std::vector<PortPin>& pins) {
  const Collected found = Collect(source, pins);
  std::vector<SerialPortInfo> ports;

  std::vector<bool> claimed(found.Devices.size(), false);
  // Each resolved pin gets its own line, so two pins to one device list it twice under different
  // names. Claiming the device keeps it from appearing again under its fixed name.
  for (const auto& [pin, target] : found.Pins) {
    SerialPortInfo port{PortNameOf(pin.PortNumber), pin.DevicePath, {}, true};
    for (std::size_t i = 0; i < found.Devices.size(); ++i) {
      if (found.Devices[i].DevicePath == target) {
        port.Description = DescribeTtyDevice(found.Devices[i]);
        claimed[i] = true;
      }
    }
    // The target exists but was not among the devices kept by IsSerialPort, for example a
    // pseudo-terminal.
    if (port.Description.empty()) port.Description = "pinned device";
    // The target is added only when the pin's path is a link; a pin straight to "/dev/ttyUSB0"
    // would just repeat itself.
    if (target != pin.DevicePath) port.Description += ", pinned to " + target;
    ports.push_back(std::move(port));
  }

  for (std::size_t i = 0; i < found.Devices.size(); ++i) {
    if (claimed[i]) continue;
    const TtyDevice& device = found.Devices[i];
    const std::int32_t number = FixedPortNumber(device.DevicePath);
    // A pin takes its name even when its own device is missing: the name
    // then opens the pin, not this device.
    const bool nameTaken =
        std::any_of(pins.begin(), pins.end(), [&](const PortPin& pin) { return pin.PortNumber == number; });
    // "/dev/ttyUSB0" has the fixed number 100 and becomes "COM100", unless a pin uses 100; then it
    // is listed as "/dev/ttyUSB0", which still opens it.
    const std::string name = number != 0 && !nameTaken ? PortNameOf(number) : device.DevicePath;
    ports.push_back(SerialPortInfo{name, device.DevicePath, DescribeTtyDevice(device), false});
  }

  SortByPortNumber(ports);
  return ports;
}

void ListPorts(std::vector<std::string>& target, TtyDeviceSource& source, const std::vector<PortPin>& pins) {
  target.clear();
  for (SerialPortInfo& port : ListPortDetails(source, pins)) target.push_back(std::move(port.Name));
}

void ListPorts(std::vector<std::string>& target) {
  // Cleared outside the try block, so a listing that throws leaves an empty result and not the
  // names of an earlier call.
  target.clear();
  try {
    for (SerialPortInfo& port : ListPortDetails()) target.push_back(std::move(port.Name));
  } catch (...) {
  }
}

int ComparePortNumbers(const std::string& a, const std::string& b) {
  const std::int32_t na = PortNumberOfName(a);
  const std::int32_t nb = PortNumberOfName(b);
  // Compared and not subtracted, since the difference of two 32-bit numbers can overflow.
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// An index past the end throws std::out_of_range through at().
int ComparePortNumbers(const std::vector<std::string>& names, std::size_t index1, std::size_t index2) {
  return ComparePortNumbers(names.at(index1), names.at(index2));
}

}  // namespace vireo
