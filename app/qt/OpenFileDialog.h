#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/CommandHost.h"

class QFileDialog;
class QWidget;

// The open-file dialog of a command, in Qt's terms.
struct OpenDialogSetup {
  QString Title;
  QString NameFilters;    // "Firmware files *.fw (*.fw);;All files (*)"
  QString DefaultSuffix;  // "fw": added to a typed name that has no extension
  QString Directory;      // empty: the dialog's own choice
  QString FileName;       // preset name
};

// Turns the commands' filter ("Firmware files *.fw|*.fw|All files|*.*":
// description and patterns in turn, patterns split by ';') into Qt's name
// filters. "*.*" becomes "*": on Linux it would hide every file without a dot
// in its name, where the commands mean all files.
QString QtNameFilters(std::string_view filter);

OpenDialogSetup OpenDialogSetupOf(const vireo::FileDialogOptions& options);

// Applies `setup` to an open (not save) dialog that does not demand that the
// named file exist.
void ConfigureOpenDialog(QFileDialog& dialog, const OpenDialogSetup& setup);

// Shows the dialog modally; the chosen path in the file system's encoding,
// or nothing when cancelled.
std::optional<std::string> ShowOpenDialog(QWidget* parent, const OpenDialogSetup& setup);

// What answers a command's dialog: ShowOpenDialog, or a test's stand-in.
using OpenDialogSeam = std::function<std::optional<std::string>(QWidget* parent, const OpenDialogSetup& setup)>;
