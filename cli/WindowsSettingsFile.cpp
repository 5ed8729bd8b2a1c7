#include "cli/SettingsFile.h"

namespace vireo::cli {

// Windows names its ports itself (the registry's COM names): no pins to read.
void ApplySettingsFile() {}

}  // namespace vireo::cli
