#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serial/LineTimeCheck.h"
#include "serial/PortNames.h"
#include "signing/FileTrust.h"

// The window's settings file and the texts of start-up, the same for every
// front end. The settings file, VireoBootLoader.ini, is looked for beside the
// executable first (its path with the extension replaced by ".ini"), then on
// Linux in the user's and the machine's configuration folders
// (settings/SettingsLocation.h), and read with the project's INI reader
// (settings/IniFile.h) the way Windows reads it. It is only ever read;
// nothing here writes or creates it.
//
// File names are in the system's own narrow encoding, as the core opens them;
// texts read from the file are its bytes, taken as UTF-8.

namespace form {

// The application title: the caption of the program's error box.
inline constexpr std::string_view kApplicationTitle = "Vireo Boot Loader";
inline constexpr std::string_view kDefaultFormCaption = "KR-70 Boot Loader";

// `executablePath` with the extension of its last component replaced by
// ".ini" (added when it has none).
std::string SettingsFileNameOf(const std::string& executablePath);

// Key FormCaption of section [Settings]; the default caption when the file,
// the section or the key is missing or cannot be read. A key with an empty
// value gives an empty caption.
std::string ReadFormCaption(const std::string& settingsFileName);

// The pins of section [Ports], one a key: COM9=/dev/serial/by-id/usb-FTDI_...
// names that device COM9 whatever number the system gives it. Keys that are
// not port names and values that are not absolute paths are left out.
std::vector<vireo::PortPin> ReadPortPins(const std::string& settingsFileName);

// Key LineTimeCheck of section [Ports]: auto, on or off, the check of the
// answers against the line's time (serial/LineTimeCheck.h). Any other value
// gives auto, and `logLine` the line the window shows for it at start-up;
// otherwise `logLine` is left empty.
vireo::LineTimeCheck ReadLineTimeCheck(const std::string& settingsFileName, std::string& logLine);

// What the window says of its settings file at start-up, a line each: a key
// written twice in a section and which line holds (the later one),
// "Settings: [Signature] Require is given twice in FILE (lines 3 and 9): the
// one on line 9 holds." A file that is there but cannot be read is said by
// ReadFileTrust, which then refuses every file.
std::vector<std::string> ReadSettingsNotes(const std::string& settingsFileName);

// Section [Signature]: the keys the window trusts and whether every file
// must be signed (signing/SignatureSettings.h). Keys that cannot be read,
// a requirement without a key, or a settings file that is there but cannot
// be read (no access, a folder, a FIFO) refuse every file, and `logLine` is the
// line the window shows for it at start-up; otherwise it is left empty.
vireo::FileTrust ReadFileTrust(const std::string& settingsFileName, std::string& logLine);

}  // namespace form
