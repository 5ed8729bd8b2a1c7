/*
 * Looks for the settings file, offering the program's own folder as one of the places, and applies
 * the port pins read from it.
 */
#include <unistd.h>

#include <string>

#include "base/FileNames.h"
#include "cli/SettingsFile.h"
#include "serial/PortNames.h"
#include "settings/SettingsLocation.h"

namespace vireo::cli {
namespace {

std::string RunningExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a longer target without an error, so a result that fills all 4096 bytes counts
  // as cut and gives an empty path, as a failure does.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

std::string SettingsFileName() {
  // Beside the program: the window's VireoBootLoader.ini in the same folder.
  const std::string executable = RunningExecutablePath();
  const std::string beside = executable.empty() ? std::string() : FolderOf(executable) + kSettingsFileName;
  return FindSettingsFile(SystemSettingsPlaces(beside));
}

void ApplySettingsFile() {
  const std::string file = SettingsFileName();
  if (!file.empty()) SetPortPins(ReadPortPins(file));
}

}  // namespace vireo::cli
