#include "signing/SignatureSettings.h"

#include <cctype>
#include <exception>

#include "settings/IniFile.h"

namespace vireo {

SignatureSettings ReadSignatureSettings(const std::string& settingsFileName) {
  SignatureSettings settings;
  try {
    const TIniFile file(settingsFileName);
    if (!file.ReadError().empty()) {
      // Keys and a requirement may be written in it: no policy can be made.
      settings.Error = SettingsReadError(settingsFileName, file.ReadError());
      return settings;
    }
    for (int i = 1; i <= 9; ++i) {
      const std::string name = i == 1 ? "Key" : "Key" + std::to_string(i);
      const std::string key = file.ReadString("Signature", name, "");
      if (!key.empty()) settings.Keys.push_back(key);
    }
    const std::string require = file.ReadString("Signature", "Require", "no");
    if (SameName(require, "yes")) {
      settings.Require = true;
    } else if (!SameName(require, "no")) {
      settings.Error = "[Signature] Require=" + require + " in " + settingsFileName + " is not yes or no";
    }
  } catch (const std::exception& e) {
    settings = SignatureSettings{};
    settings.Error = SettingsReadError(settingsFileName, e.what());
  }
  return settings;
}

std::vector<std::string> SignatureSettingsNotes(const TIniFile& file, const std::string& fileName) {
  std::vector<std::string> notes;
  for (const std::string& name : file.ReadSection("Signature")) {
    if (name.size() <= 3 || !SameName(name.substr(0, 3), "Key")) continue;
    const std::string number = name.substr(3);
    bool digits = true;
    for (const char c : number) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digits) continue;
    const bool read = number.size() == 1 && number[0] >= '2' && number[0] <= '9';
    if (!read) {
      notes.push_back("[Signature] " + name + " in " + fileName + " is not read: the keys are Key and Key2 to Key9");
    }
  }
  return notes;
}

}  // namespace vireo
