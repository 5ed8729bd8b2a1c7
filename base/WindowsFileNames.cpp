// File names on Windows: a folder ends at "\" or at "/"; names reach the
// system as UTF-16 through the wide calls.
#include "base/FileNames.h"

#include "base/WindowsText.h"

namespace vireo {

std::string_view FolderSeparators() { return "\\/"; }

std::filesystem::path SystemPath(const std::string& utf8Name) { return std::filesystem::path(WideFromUtf8(utf8Name)); }

std::string Utf8Name(const std::filesystem::path& path) { return Utf8FromWide(path.native()); }

std::FILE* OpenCFile(const std::string& utf8Name, const char* mode) {
  return _wfopen(WideFromUtf8(utf8Name).c_str(), WideFromUtf8(mode).c_str());
}

}  // namespace vireo
