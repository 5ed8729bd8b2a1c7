#include "app/SettingsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

QString SettingsFileNameOf(const QString& executablePath) {
  const QFileInfo info(executablePath);
  const QString suffix = info.suffix();
  QString path = info.absoluteFilePath();
  if (!suffix.isEmpty()) path.chop(suffix.size() + 1);
  return path + QStringLiteral(".ini");
}

QString ReadFormCaption(const QString& settingsFileName) {
  QString caption = kDefaultFormCaption;
  try {
    QSettings settings(settingsFileName, QSettings::IniFormat);
    const QVariant value = settings.value(QStringLiteral("Settings/FormCaption"), kDefaultFormCaption);
    // Qt's INI reader splits an unquoted value at its commas into a list;
    // a caption such as "Line 3, bench 2" is one text.
    if (value.typeId() == QMetaType::QStringList)
      caption = value.toStringList().join(QStringLiteral(", "));
    else
      caption = value.toString();
  } catch (...) {
    // A settings file that cannot be read leaves the default caption.
    caption = kDefaultFormCaption;
  }
  return caption;
}

std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName) {
  std::vector<vireo::PortPin> pins;
  try {
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Ports"));
    for (const QString& key : settings.childKeys()) {
      const QVariant value = settings.value(key);
      const QString path = value.typeId() == QMetaType::QStringList ? value.toStringList().join(',') : value.toString();
      vireo::PortPin pin;
      if (vireo::ParsePortPin(key.toStdString(), QFile::encodeName(path.trimmed()).toStdString(), pin))
        pins.push_back(pin);
    }
  } catch (...) {
    // Unreadable pins leave the fixed names.
    pins.clear();
  }
  return pins;
}
