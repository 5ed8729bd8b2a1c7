#include "app/qt/SettingsFile.h"

#include <QFile>
#include <QFileInfo>


QString SettingsFileNameOf(const QString& executablePath) {
  const QFileInfo info(executablePath);
  const QString suffix = info.suffix();
  QString path = info.absoluteFilePath();
  if (!suffix.isEmpty()) path.chop(suffix.size() + 1);
  return path + QStringLiteral(".ini");
}

// The file is read by the form's shared settings (app/form/FormSettings.h),
// as Windows reads it. Its bytes are taken as UTF-8.

QString ReadFormCaption(const QString& settingsFileName) {
  return QString::fromStdString(form::ReadFormCaption(QFile::encodeName(settingsFileName).toStdString()));
}

std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName) {
  return form::ReadPortPins(QFile::encodeName(settingsFileName).toStdString());
}
