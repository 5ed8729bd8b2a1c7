#pragma once

#include <QString>
#include <vector>

#include "app/form/FormSettings.h"
#include "serial/PortNames.h"

// The window's settings file: the executable's path with its extension
// replaced by ".ini" (VireoBootLoader.ini beside VireoBootLoader). It is only
// ever read; nothing here writes or creates it.

inline const QString kDefaultFormCaption = QString::fromUtf8(form::kDefaultFormCaption.data(), form::kDefaultFormCaption.size());

QString SettingsFileNameOf(const QString& executablePath);

// Key FormCaption of section [Settings]; the default caption when the file,
// the section or the key is missing or cannot be read. A key with an empty
// value gives an empty caption.
QString ReadFormCaption(const QString& settingsFileName);

// The pins of section [Ports], one a key: COM9=/dev/serial/by-id/usb-FTDI_...
// names that device COM9 whatever number the system gives it. Keys that are
// not port names and values that are not absolute paths are left out.
std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName);
