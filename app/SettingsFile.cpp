#include "app/SettingsFile.h"

#include <QFile>
#include <QFileInfo>

#include "settings/IniFile.h"

QString SettingsFileNameOf(const QString& executablePath) {
  const QFileInfo info(executablePath);
  const QString suffix = info.suffix();
  QString path = info.absoluteFilePath();
  if (!suffix.isEmpty()) path.chop(suffix.size() + 1);
  return path + QStringLiteral(".ini");
}

// The file is read as Windows reads it (settings/IniFile.h): a caption such as
// "Line 3, bench 2" or "C:\bench; 2" is one text, as written. Its bytes are
// taken as UTF-8.

QString ReadFormCaption(const QString& settingsFileName) {
  try {
    const vireo::TIniFile ini(QFile::encodeName(settingsFileName).toStdString());
    const std::string fallback = kDefaultFormCaption.toStdString();
    return QString::fromStdString(ini.ReadString("Settings", "FormCaption", fallback));
  } catch (...) {
    // A settings file that cannot be read leaves the default caption.
    return kDefaultFormCaption;
  }
}

std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName) {
  std::vector<vireo::PortPin> pins;
  try {
    const vireo::TIniFile ini(QFile::encodeName(settingsFileName).toStdString());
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
