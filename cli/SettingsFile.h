#pragma once

#include <string>

namespace vireo::cli {

// The settings file vireo-boot reads (settings/SettingsLocation.h): beside the
// program VireoBootLoader.ini in vireo-boot's folder, then on Linux the
// user's and the machine's. The file beside the program when there is none,
// which is missing and gives every key its default.
std::string SettingsFileName();

// Reads the settings file and takes its [Ports] pins, so that a port name
// means the same device to vireo-boot as in the window. Without a file
// nothing changes. On Windows the ports are the system's own COM names and
// no pins are read.
void ApplySettingsFile();

}  // namespace vireo::cli
