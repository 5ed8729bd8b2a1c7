#pragma once

#include <iosfwd>
#include <string>

namespace vireo::cli {

// The settings file vireo-boot reads (settings/SettingsLocation.h): beside the
// program VireoBootLoader.ini in vireo-boot's folder, then on Linux the
// user's and the machine's. The file beside the program when there is none,
// which is missing and gives every key its default.
std::string SettingsFileName();

// Reads the settings file once before any command: one that is there but
// cannot be read (no access, a folder, a FIFO, a link to nothing) is said on
// `err` and gives false, and vireo-boot exits with 2 before it touches a
// device or a file; a key written twice in a section is said on `err`, with
// the line that holds (the later one), and the command goes on.
bool CheckSettingsFile(std::ostream& err);

// Reads the settings file and takes its [Ports] pins, so that a port name
// means the same device to vireo-boot as in the window. Without a file
// nothing changes. On Windows the ports are the system's own COM names and
// no pins are read.
void ApplySettingsFile();

}  // namespace vireo::cli
