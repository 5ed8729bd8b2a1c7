// Where the settings file is looked for on Linux: beside the executable, in
// the user's configuration folder (XDG base directories), in /etc.
#include <cstdlib>

#include "settings/SettingsLocation.h"

namespace vireo {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

TSettingsPlaces SystemSettingsPlaces(const std::string& besideFile) {
  return {besideFile, Environment("XDG_CONFIG_HOME"), Environment("HOME"), kSystemSettingsFolder};
}

}  // namespace vireo
