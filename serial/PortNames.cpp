/*
 * Translates between COM numbers and Linux device paths, in both directions, and holds the
 * process-wide pins that override the fixed rule. Names are resolved in steps:
 * DevicePathForPortName takes a path as it stands or extracts the number, DevicePathForPort looks
 * for a pin, and FixedDevicePath computes the rest from the range table. Pins read by ReadPortPins
 * take effect only once they are handed to SetPortPins.
 */
#include "serial/PortNames.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>

#include "base/TextToIntDef.h"
#include "settings/IniFile.h"

namespace vireo {

namespace {

struct DeviceRange {
  std::int32_t FirstPort;
  std::int32_t LastPort;  // inclusive
  std::string_view DevicePrefix;
};

// Both directions of the fixed rule read this table. The number ranges must not overlap, and no
// prefix may begin another, because each search stops at its first match.
constexpr std::array<DeviceRange, 4> kRanges{{
    {1, 99, "/dev/ttyS"},
    {100, 199, "/dev/ttyUSB"},
    {200, 299, "/dev/ttyACM"},
    {300, std::numeric_limits<std::int32_t>::max(), "/dev/ttyAMA"},
}};

// Guards `pins`; every access to the list below holds it.
std::mutex pinsMutex;
std::vector<PortPin> pins;

}  // namespace

std::string PortNameOf(std::int32_t portNumber) {
  return std::string(kPortNamePrefix) + std::to_string(portNumber);
}

std::string FixedDevicePath(std::int32_t portNumber) {
  for (const DeviceRange& range : kRanges) {
    if (portNumber >= range.FirstPort && portNumber <= range.LastPort) {
      // The index counts from the start of the range: 9 gives "/dev/ttyS8", 205 gives
      // "/dev/ttyACM5". Zero and negative numbers match no range.
      return std::string(range.DevicePrefix) + std::to_string(portNumber - range.FirstPort);
    }
  }
  return {};
}

std::int32_t FixedPortNumber(std::string_view devicePath) {
  for (const DeviceRange& range : kRanges) {
    if (!devicePath.starts_with(range.DevicePrefix)) continue;
    const std::string_view digits = devicePath.substr(range.DevicePrefix.size());
    // Only the kernel's own spelling: "ttyS1", never "ttyS01" or "ttyS+1".
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return 0;
    std::int64_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole rest must be consumed, so "/dev/ttyUSB0x" is refused, as is "/dev/ttySAC0", which
    // matches the "/dev/ttyS" prefix but goes on with letters.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    // Keeps the result inside its range: "/dev/ttyS98" is 99, while "/dev/ttyS99" would be 100,
    // which belongs to ttyUSB0, and gives 0. The 64-bit index also keeps large ttyAMA numbers from
    // overflowing before this test.
    if (index > std::int64_t{range.LastPort} - range.FirstPort) return 0;
    return static_cast<std::int32_t>(range.FirstPort + index);
  }
  return 0;
}

bool IsDevicePathName(std::string_view name) { return name.starts_with('/'); }

bool ParsePortPin(std::string_view name, std::string_view devicePath, PortPin& pin) {
  if (!name.starts_with(kPortNamePrefix) || !IsDevicePathName(devicePath)) return false;
  const std::int32_t number = TextToIntDef(name.substr(kPortNamePrefix.size()), 0);
  if (number == 0) return false;
  // `pin` is written only on success; a refused pair leaves the caller's value as it was.
  pin = PortPin{number, std::string(devicePath)};
  return true;
}

std::vector<PortPin> ReadPortPins(const std::string& settingsFileName) {
  std::vector<PortPin> found;
  try {
    const TIniFile ini(settingsFileName);
    for (const std::string& key : ini.ReadSection("Ports")) {
      PortPin pin;
      if (ParsePortPin(key, ini.ReadString("Ports", key, ""), pin)) found.push_back(pin);
    }
  } catch (...) {
    // Unreadable pins leave the fixed names.
    found.clear();
  }
  return found;
}

// Replaces the whole list; nothing of the earlier pins remains. The new list is checked and merged
// before the lock is taken, so readers see either the old pins or the complete new ones.
void SetPortPins(const std::vector<PortPin>& newPins) {
  std::vector<PortPin> kept;
  for (const PortPin& pin : newPins) {
    if (pin.PortNumber == 0 || !IsDevicePathName(pin.DevicePath)) continue;
    const auto same = std::find_if(kept.begin(), kept.end(),
                                   [&](const PortPin& p) { return p.PortNumber == pin.PortNumber; });
    if (same != kept.end()) {
      same->DevicePath = pin.DevicePath;
    } else {
      kept.push_back(pin);
    }
  }
  std::lock_guard lock(pinsMutex);
  pins = std::move(kept);
}

std::vector<PortPin> GetPortPins() {
  std::lock_guard lock(pinsMutex);
  return pins;
}

std::string DevicePathForPort(std::int32_t portNumber) {
  {
    // The inner block ends the lock before the fixed rule is applied, which reads only constants.
    std::lock_guard lock(pinsMutex);
    for (const PortPin& pin : pins) {
      if (pin.PortNumber == portNumber) return pin.DevicePath;
    }
  }
  return FixedDevicePath(portNumber);
}

std::string DevicePathForPortName(std::string_view name) {
  if (IsDevicePathName(name)) return std::string(name);
  if (!name.starts_with(kPortNamePrefix)) return {};
  const std::int32_t number = TextToIntDef(name.substr(kPortNamePrefix.size()), 0);
  return number == 0 ? std::string() : DevicePathForPort(number);
}

}  // namespace vireo
