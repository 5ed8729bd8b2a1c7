/*
 * Turns the line time setting between its text and its enum value, and reads it from a settings
 * file with a message for a wrong value.
 */
#include "serial/LineTimeCheck.h"

#include "settings/IniFile.h"

namespace vireo {

std::optional<LineTimeCheck> LineTimeCheckOf(std::string_view text) {
  text = Trimmed(text);
  // Compared with the names that LineTimeCheckName writes, so that reading and writing cannot
  // drift apart.
  for (const LineTimeCheck check : {LineTimeCheck::Auto, LineTimeCheck::On, LineTimeCheck::Off}) {
    if (SameName(text, LineTimeCheckName(check))) return check;
  }
  return std::nullopt;
}

const char* LineTimeCheckName(LineTimeCheck check) {
  switch (check) {
    case LineTimeCheck::Auto: return "auto";
    case LineTimeCheck::On: return "on";
    case LineTimeCheck::Off: return "off";
  }
  return "auto";
}

LineTimeCheckSetting ReadLineTimeCheck(const std::string& settingsFileName) {
  LineTimeCheckSetting setting;
  std::string value;
  try {
    value = TIniFile(settingsFileName).ReadString("Ports", "LineTimeCheck", "auto");
  } catch (...) {
    // A settings file that cannot be read gives every key its default.
    return setting;
  }
  // A missing key arrives here as "auto" and leaves no error; a wrong value keeps Auto and is
  // quoted in Error.
  if (const std::optional<LineTimeCheck> check = LineTimeCheckOf(value)) {
    setting.Check = *check;
  } else {
    setting.Error = "[Ports] LineTimeCheck=" + value + " in " + settingsFileName + " is not auto, on or off";
  }
  return setting;
}

}  // namespace vireo
