#include "serial/LineTimeCheck.h"

#include "settings/IniFile.h"

namespace vireo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool SameLetters(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LineTimeCheck> LineTimeCheckOf(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  for (const LineTimeCheck check : {LineTimeCheck::Auto, LineTimeCheck::On, LineTimeCheck::Off}) {
    if (SameLetters(text, LineTimeCheckName(check))) return check;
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
  if (const std::optional<LineTimeCheck> check = LineTimeCheckOf(value)) {
    setting.Check = *check;
  } else {
    setting.Error = "[Ports] LineTimeCheck=" + value + " in " + settingsFileName + " is not auto, on or off";
  }
  return setting;
}

}  // namespace vireo
