// The serial ports of a Windows system: the registry's serial-port map
// (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM), in which each serial
// driver enters its present ports, value name its device, data the port
// name. SetupAPI adds the friendly names of Device Manager. Everything is
// read through the wide calls and given in UTF-8.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "base/WindowsText.h"
#include "serial/WindowsRegistryPortSource.h"

namespace vireo {

namespace {

// A registry key read through the wide calls; names and texts in UTF-8.
class RegistryKey {
 public:
  RegistryKey(HKEY root, const std::string& path) {
    if (RegOpenKeyExW(root, WideFromUtf8(path).c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  explicit RegistryKey(HKEY key) : key_(key == INVALID_HANDLE_VALUE ? nullptr : key) {}
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  HKEY Get() const { return key_; }

  // The names of the key's values, in the registry's order.
  std::vector<std::string> ValueNames() const {
    std::vector<std::string> names;
    std::wstring name(16384, L'\0');  // the longest value name and its end
    for (DWORD index = 0;; ++index) {
      DWORD length = static_cast<DWORD>(name.size());
      const LSTATUS rc = RegEnumValueW(key_, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      names.push_back(Utf8FromWide(std::wstring_view(name.data(), length)));
    }
    return names;
  }

  // A value's data as text: empty when the value is missing or has no data;
  // false when the data is not text or cannot be read.
  bool ReadText(const std::string& name, std::string& text) const {
    text.clear();
    const std::wstring wideName = WideFromUtf8(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    if (size == 0) return true;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key_, wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    data.resize(std::min<std::size_t>(size / sizeof(wchar_t), data.size()));
    const std::size_t end = data.find(L'\0');
    if (end != std::wstring::npos) data.resize(end);
    text = Utf8FromWide(data);
    return true;
  }

 private:
  HKEY key_ = nullptr;
};

// The setup class of ports (COM and LPT), {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct DeviceInfoSet {
  HDEVINFO Handle;
  ~DeviceInfoSet() {
    if (Handle != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(Handle);
  }
};

}  // namespace

RegistryPortKey SystemSerialCommKey() { return RegistryPortKey{false, "HARDWARE\\DEVICEMAP\\SERIALCOMM"}; }

std::vector<RegisteredPort> ReadRegisteredPorts(const RegistryPortKey& key) {
  std::vector<RegisteredPort> ports;
  try {
    const RegistryKey map(key.CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key.Path);
    if (map.Get() == nullptr) return ports;
    for (const std::string& name : map.ValueNames()) {
      std::string portName;
      if (!map.ReadText(name, portName)) break;
      ports.push_back(RegisteredPort{name, std::move(portName)});
    }
  } catch (...) {
  }
  return ports;
}

std::vector<SerialPortInfo> ListRegisteredPorts(const RegistryPortKey& key,
                                                const std::vector<std::pair<std::string, std::string>>& friendlyNames) {
  std::vector<SerialPortInfo> ports;
  for (RegisteredPort& port : ReadRegisteredPorts(key)) {
    SerialPortInfo info{std::move(port.PortName), std::move(port.DeviceName), {}, false};
    for (const auto& [portName, friendlyName] : friendlyNames) {
      if (portName == info.Name) info.Description = friendlyName;
    }
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    const int order = ComparePortNumbers(a.Name, b.Name);
    return order != 0 ? order < 0 : std::tie(a.Name, a.DevicePath) < std::tie(b.Name, b.DevicePath);
  });
  return ports;
}

std::vector<std::pair<std::string, std::string>> PortFriendlyNames() {
  std::vector<std::pair<std::string, std::string>> names;
  const DeviceInfoSet devices{SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT)};
  if (devices.Handle == INVALID_HANDLE_VALUE) return names;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(devices.Handle, index, &device)) break;
    const RegistryKey deviceKey(SetupDiOpenDevRegKey(devices.Handle, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    std::string portName;
    if (deviceKey.Get() == nullptr || !deviceKey.ReadText("PortName", portName) || portName.empty()) continue;
    // The wide name: a driver's name in another script ("Последовательный
    // порт") reaches the window and `ports` as it is, in UTF-8.
    wchar_t friendly[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices.Handle, &device, SPDRP_FRIENDLYNAME, &type,
                                           reinterpret_cast<BYTE*>(friendly), sizeof friendly - sizeof(wchar_t),
                                           nullptr) ||
        type != REG_SZ || friendly[0] == L'\0') {
      continue;
    }
    names.emplace_back(std::move(portName), Utf8FromWide(friendly));
  }
  return names;
}

std::vector<SerialPortInfo> ListPortDetails() {
  std::vector<std::pair<std::string, std::string>> friendlyNames;
  try {
    friendlyNames = PortFriendlyNames();  // descriptions only: the list does not depend on them
  } catch (...) {
  }
  return ListRegisteredPorts(SystemSerialCommKey(), friendlyNames);
}

}  // namespace vireo
