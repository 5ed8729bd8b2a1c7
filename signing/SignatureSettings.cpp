#include "signing/SignatureSettings.h"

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

}  // namespace vireo
