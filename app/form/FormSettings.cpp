/*
 * Reads the window's settings file for start-up: caption, port pins, line-time check, notes and
 * file trust. Each function takes the file name and keeps nothing between calls, so they can run
 * in any order. Problems come back as finished "Settings: ..." lines for the caller to show.
 */
#include "app/form/FormSettings.h"

#include "settings/IniFile.h"
#include "settings/SettingsLocation.h"
#include "signing/SignatureSettings.h"

namespace form {

std::string SettingsFileNameOf(const std::string& executablePath) {
  return vireo::SettingsFileBeside(executablePath);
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
  return vireo::ReadPortPins(settingsFileName);
}

vireo::LineTimeCheck ReadLineTimeCheck(const std::string& settingsFileName, std::string& logLine) {
  const vireo::LineTimeCheckSetting setting = vireo::ReadLineTimeCheck(settingsFileName);
  // Assigned in both cases, so a text left from an earlier call is cleared. An Error of "X" gives
  // "Settings: X; auto is used."
  logLine = setting.Error.empty() ? std::string() : "Settings: " + setting.Error + "; auto is used.";
  return setting.Check;
}

std::vector<std::string> ReadSettingsNotes(const std::string& settingsFileName) {
  std::vector<std::string> lines;
  // One parsed file serves both loops; notes on repeated keys come before those on signatures.
  const vireo::TIniFile file(settingsFileName);
  for (const std::string& note : file.RepeatNotes(settingsFileName)) lines.push_back("Settings: " + note + ".");
  for (const std::string& note : vireo::SignatureSettingsNotes(file, settingsFileName))
    lines.push_back("Settings: " + note + ".");
  return lines;
}

vireo::FileTrust ReadFileTrust(const std::string& settingsFileName, std::string& logLine) {
  vireo::FileTrust trust;
  // Make returns the reason it failed; an empty text means `trust` is ready to use.
  const std::string why = vireo::FileTrust::Make({}, false, settingsFileName, trust);
  if (why.empty()) return trust;
  logLine = "Settings: " + why + "; no file is sent until the settings are mended.";
  // `trust` is dropped here, so a mistake in the settings stops all sending instead of loosening
  // the check.
  return vireo::FileTrust::RefusingAll(why);
}

}  // namespace form
