/*
 * Translates a command's file dialog options into Qt's terms, shows the dialog and returns the
 * chosen path. OpenDialogSetupOf builds a plain setup without any widget, ConfigureOpenDialog
 * applies it, and ShowOpenDialog runs both the configuring and the dialog itself. Paths cross
 * between std::string and QString in the file system's encoding, while titles and filters are read
 * as UTF-8.
 */
#include "app/qt/OpenFileDialog.h"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace {

QString FromFileSystem(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// Splits at ';' and joins with spaces, as Qt expects: "*.fw; *.*" gives "*.fw *". Blank patterns
// are dropped, and if none remain the result is "*".
QString QtPatterns(const QString& patterns) {
  QStringList out;
  for (const QString& pattern : patterns.split(';', Qt::SkipEmptyParts)) {
    const QString p = pattern.trimmed();
    if (p.isEmpty()) continue;
    out << (p == QLatin1String("*.*") ? QStringLiteral("*") : p);
  }
  if (out.isEmpty()) out << QStringLiteral("*");
  return out.join(' ');
}

}  // namespace

QString QtNameFilters(std::string_view filter) {
  const QStringList parts = QString::fromUtf8(filter.data(), static_cast<qsizetype>(filter.size())).split('|');
  QStringList filters;
  // Parts are taken in pairs: "Firmware|*.fw;*.bin|All|*.*" becomes "Firmware (*.fw *.bin);;All
  // (*)". A last description without patterns gets "*".
  for (qsizetype i = 0; i < parts.size(); i += 2) {
    const QString description = parts[i].trimmed();
    const bool hasPatterns = i + 1 < parts.size();
    if (!hasPatterns && description.isEmpty()) continue;  // a trailing '|'
    filters << QStringLiteral("%1 (%2)").arg(description, hasPatterns ? QtPatterns(parts[i + 1]) : QStringLiteral("*"));
  }
  return filters.join(QStringLiteral(";;"));
}

OpenDialogSetup OpenDialogSetupOf(const vireo::FileDialogOptions& options) {
  OpenDialogSetup setup;
  setup.Title = QString::fromStdString(options.Title);
  setup.NameFilters = QtNameFilters(options.Filter);
  setup.DefaultSuffix = QString::fromStdString(options.DefaultExt);
  // The suffix is kept without its dot, so ".fw" and "fw" give the same setup.
  if (setup.DefaultSuffix.startsWith('.')) setup.DefaultSuffix.remove(0, 1);
  setup.Directory = FromFileSystem(options.InitialDir);
  setup.FileName = FromFileSystem(options.FileName);
  return setup;
}

void ConfigureOpenDialog(QFileDialog& dialog, const OpenDialogSetup& setup) {
  dialog.setWindowTitle(setup.Title);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(setup.NameFilters.split(QStringLiteral(";;"), Qt::SkipEmptyParts));
  dialog.setDefaultSuffix(setup.DefaultSuffix);
  if (!setup.Directory.isEmpty()) dialog.setDirectory(setup.Directory);
  // Follows setDirectory, so that a relative name is looked up in the directory just set.
  if (!setup.FileName.isEmpty()) dialog.selectFile(setup.FileName);
}

std::optional<std::string> ShowOpenDialog(QWidget* parent, const OpenDialogSetup& setup) {
  QFileDialog dialog(parent);
  ConfigureOpenDialog(dialog, setup);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return QFile::encodeName(chosen.first()).toStdString();
}
