#pragma once

#include <QString>
#include <vector>

#include "app/form/FormSettings.h"
#include "serial/PortNames.h"

// The window's settings file, VireoBootLoader.ini: beside the executable
// (its path with the extension replaced by ".ini"), else the user's
// ($XDG_CONFIG_HOME or ~/.config, then vireo-boot-loader/), else the
// machine's (/etc/vireo-boot-loader/). It is only ever read; nothing here
// writes or creates it.

inline const QString kDefaultFormCaption = QString::fromUtf8(form::kDefaultFormCaption.data(), form::kDefaultFormCaption.size());

QString SettingsFileNameOf(const QString& executablePath);

// The settings file that the program at `executablePath` reads: the first of
// the places above that holds one, or the name beside the executable.
QString FindSettingsFile(const QString& executablePath);

// Key FormCaption of section [Settings]; the default caption when the file,
// the section or the key is missing or cannot be read. A key with an empty
// value gives an empty caption.
QString ReadFormCaption(const QString& settingsFileName);

// The pins of section [Ports], one a key: COM9=/dev/serial/by-id/usb-FTDI_...
// names that device COM9 whatever number the system gives it. Keys that are
// not port names and values that are not absolute paths are left out.
std::vector<vireo::PortPin> ReadPortPins(const QString& settingsFileName);
