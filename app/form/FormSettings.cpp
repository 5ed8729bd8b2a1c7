#include "app/form/FormSettings.h"

#include "base/FileNames.h"
#include "settings/IniFile.h"

namespace form {

std::string SettingsFileNameOf(const std::string& executablePath) {
  // The extension is the part after the last dot of the last component.
  const std::size_t folderEnd = executablePath.find_last_of(vireo::FolderSeparators());
  const std::size_t nameStart = folderEnd == std::string::npos ? 0 : folderEnd + 1;
  const std::size_t dot = executablePath.rfind('.');
  std::string path = executablePath;
  if (dot != std::string::npos && dot > nameStart) path.erase(dot);
  return path + ".ini";
}

// A caption such as "Line 3, bench 2" or "C:\bench; 2" is one text, as written.
std::string ReadFormCaption(const std::string& settingsFileName) {
  try {
    const vireo::TIniFile ini(settingsFileName);
    return ini.ReadString("Settings", "FormCaption", std::string(kDefaultFormCaption));
  } catch (...) {
    // A settings file that cannot be read leaves the default caption.
    return std::string(kDefaultFormCaption);
  }
}

std::vector<vireo::PortPin> ReadPortPins(const std::string& settingsFileName) {
  std::vector<vireo::PortPin> pins;
  try {
    const vireo::TIniFile ini(settingsFileName);
    for (const std::string& key : ini.ReadSection("Ports")) {
      vireo::PortPin pin;
      if (vireo::ParsePortPin(key, ini.ReadString("Ports", key, ""), pin)) pins.push_back(pin);
    }
  } catch (...) {
    // Unreadable pins leave the fixed names.
    pins.clear();
  }
  return pins;
}

}  // namespace form
