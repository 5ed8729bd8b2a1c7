#include "settings/SettingsLocation.h"

#include <filesystem>
#include <system_error>

#include "base/FileNames.h"

namespace vireo {

std::string SettingsFileBeside(const std::string& executablePath) {
  // The extension is the part after the last dot of the last component.
  const std::size_t folderEnd = executablePath.find_last_of(FolderSeparators());
  const std::size_t nameStart = folderEnd == std::string::npos ? 0 : folderEnd + 1;
  const std::size_t dot = executablePath.rfind('.');
  std::string path = executablePath;
  if (dot != std::string::npos && dot > nameStart) path.erase(dot);
  return path + ".ini";
}

std::vector<std::string> SettingsFileCandidates(const TSettingsPlaces& places) {
  std::vector<std::string> files;
  if (!places.BesideFile.empty()) files.push_back(places.BesideFile);
  // A relative XDG_CONFIG_HOME is not to be used: the user's folder is then
  // the default one under HOME.
  std::string configHome;
  if (!places.ConfigHome.empty() && places.ConfigHome.front() == '/')
    configHome = places.ConfigHome;
  else if (!places.Home.empty())
    configHome = places.Home + (places.Home.back() == '/' ? "" : "/") + ".config";
  if (!configHome.empty()) files.push_back(configHome + "/" + kSettingsFolderName + "/" + kSettingsFileName);
  if (!places.SystemFolder.empty()) files.push_back(places.SystemFolder + "/" + kSettingsFileName);
  return files;
}

std::string FindSettingsFile(const TSettingsPlaces& places) {
  for (const std::string& file : SettingsFileCandidates(places)) {
    // Anything of that name is the settings file, a folder or a link to
    // nothing included: it is then a file that cannot be read, which is
    // said, never passed over for a file further down the list.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(SystemPath(file), error);
    if (!error && std::filesystem::exists(status)) return file;
  }
  return places.BesideFile;
}

}  // namespace vireo
