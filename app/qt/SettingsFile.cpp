/*
 * Finds the settings file and reads the window's values from it, by converting paths between
 * QString and the file system's encoding around calls to the shared settings code.
 */
#include "app/qt/SettingsFile.h"

#include <QFile>
#include <QFileInfo>

#include "settings/SettingsLocation.h"


QString SettingsFileNameOf(const QString& executablePath) {
  const QFileInfo info(executablePath);
  const QString suffix = info.suffix();
  QString path = info.absoluteFilePath();
  // Cuts the last extension with its dot: "/opt/app/boot.bin" gives "/opt/app/boot.ini". A name
  // without a dot just gains ".ini".
  if (!suffix.isEmpty()) path.chop(suffix.size() + 1);
  return path + QStringLiteral(".ini");
}

QString FindSettingsFile(const QString& executablePath) {
  // The path is made absolute first, so the place beside the executable does not depend on the
  // working directory.
  const std::string path = QFile::encodeName(QFileInfo(executablePath).absoluteFilePath()).toStdString();
  return QFile::decodeName(QByteArray::fromStdString(vireo::FindSettingsFile(vireo::SystemSettingsPlaces(vireo::SettingsFileBeside(path)))));
}

// The file is read by the form's shared settings (app/form/FormSettings.h),
// as Windows reads it. Its bytes are taken as UTF-8.

QString ReadFormCaption(const QString& settingsFileName) {
  return QString::fromStdString(form::ReadFormCaption(QFile::encodeName(settingsFileName).toStdString()));
}

std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName) {
  return form::ReadPortPins(QFile::encodeName(settingsFileName).toStdString());
}
