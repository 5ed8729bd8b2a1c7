#pragma once

#include <string>
#include <vector>

namespace vireo {

// Where the programs look for their settings file, VireoBootLoader.ini.
//
// The file beside the program comes first (a portable copy, and the only
// place on Windows): for the window the executable's path with the extension
// of its last component replaced by ".ini", for vireo-boot the window's
// VireoBootLoader.ini in its folder. On Linux, when there is none there, the
// user's file $XDG_CONFIG_HOME/vireo-boot-loader/VireoBootLoader.ini
// (~/.config/... when the variable is unset, empty or not an absolute path),
// then the machine's /etc/vireo-boot-loader/VireoBootLoader.ini. The first
// file found is the only one read: files are never merged.
struct TSettingsPlaces {
  std::string BesideFile;      // the file beside the program; empty: none
  std::string ConfigHome;      // $XDG_CONFIG_HOME as set; may be empty
  std::string Home;            // $HOME; may be empty (no user file then)
  std::string SystemFolder;    // the machine's folder; empty: none
};

inline constexpr const char* kSettingsFileName = "VireoBootLoader.ini";
inline constexpr const char* kSettingsFolderName = "vireo-boot-loader";
inline constexpr const char* kSystemSettingsFolder = "/etc/vireo-boot-loader";

// `executablePath` with the extension of its last component replaced by
// ".ini" (added when it has none): VireoBootLoader.ini beside
// VireoBootLoader.exe or /usr/bin/VireoBootLoader.
std::string SettingsFileBeside(const std::string& executablePath);

// The files looked for, in order; places that are not set are left out.
std::vector<std::string> SettingsFileCandidates(const TSettingsPlaces& places);

// The settings file to read: the first candidate of which anything is there
// (a folder, a FIFO or a link to nothing of that name counts: it is then a
// settings file that cannot be read, which the programs refuse to run with).
// When there is none, the file beside the program, which is missing and so
// gives every key its default.
std::string FindSettingsFile(const TSettingsPlaces& places);

// The places of the running program on this system: the file beside it, and
// on Linux the environment's XDG_CONFIG_HOME and HOME and
// /etc/vireo-boot-loader. On Windows only the file beside the program. One
// file per system.
TSettingsPlaces SystemSettingsPlaces(const std::string& besideFile);

}  // namespace vireo
