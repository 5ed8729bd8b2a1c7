// The settings file's check before any command runs: the same on every
// system.
#include <ostream>

#include "cli/SettingsFile.h"
#include "settings/IniFile.h"
#include "signing/SignatureSettings.h"

namespace vireo::cli {

bool CheckSettingsFile(std::ostream& err) {
  const std::string file = SettingsFileName();
  // No name, no file: there is nothing to check and the command may go on.
  if (file.empty()) return true;
  const TIniFile ini(file);
  if (!ini.ReadError().empty()) {
    err << "vireo-boot: " << SettingsReadError(file, ini.ReadError())
        << "; nothing is done until it is mended (only a missing file means no settings)\n"
        << std::flush;
    return false;
  }
  // The notes only inform: a repeated key or a remark on the signature settings leaves the result
  // true. They come after the read check, since they are drawn from what was read.
  for (const std::string& note : ini.RepeatNotes(file)) err << "vireo-boot: settings: " << note << "\n";
  for (const std::string& note : SignatureSettingsNotes(ini, file)) err << "vireo-boot: settings: " << note << "\n";
  err << std::flush;
  return true;
}

}  // namespace vireo::cli
