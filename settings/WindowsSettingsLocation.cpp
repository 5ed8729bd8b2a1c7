// Where the settings file is looked for on Windows: beside the executable
// only, as the program has always done there.
#include "settings/SettingsLocation.h"

namespace vireo {

TSettingsPlaces SystemSettingsPlaces(const std::string& besideFile) { return {besideFile, {}, {}, {}}; }

}  // namespace vireo
