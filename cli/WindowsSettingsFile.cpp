#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "base/FileNames.h"
#include "base/WindowsText.h"
#include "cli/SettingsFile.h"
#include "settings/SettingsLocation.h"

namespace vireo::cli {

std::string SettingsFileName() {
  // Beside the program: the window's VireoBootLoader.ini in the same folder.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  const std::string executable = Utf8FromWide(path);
  const std::string beside = executable.empty() ? std::string() : FolderOf(executable) + kSettingsFileName;
  return FindSettingsFile(SystemSettingsPlaces(beside));
}

// Windows names its ports itself (the registry's COM names): no pins to read.
void ApplySettingsFile() {}

}  // namespace vireo::cli
