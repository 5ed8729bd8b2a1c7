#pragma once

namespace vireo::cli {

// Reads the window's settings file (settings/SettingsLocation.h: beside the
// program VireoBootLoader.ini in vireo-boot's folder, then the user's and the
// machine's) and takes its [Ports] pins, so that a port name means the same device to
// vireo-boot as in the window. Without a file nothing changes. On Windows
// the ports are the system's own COM names and nothing is read.
void ApplySettingsFile();

}  // namespace vireo::cli
