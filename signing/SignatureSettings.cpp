/*
 * Reads the trusted keys and the signature requirement from the [Signature] section, leaving the
 * keys as unparsed text for FileTrust::Make.
 */
#include "signing/SignatureSettings.h"

#include "settings/IniFile.h"

namespace vireo {

SignatureSettings ReadSignatureSettings(const std::string& settingsFileName) {
  SignatureSettings settings;
  try {
    const TIniFile file(settingsFileName);
    // The first name has no number, so "Key1" is not read. Gaps are allowed: Key and Key3 without
    // Key2 give two keys, in that order.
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
  } catch (...) {
    // A settings file that cannot be read gives every key its default.
    return SignatureSettings{};
  }
  return settings;
}

}  // namespace vireo
