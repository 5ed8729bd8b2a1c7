// File names on Linux: folders end only at "/"; a name is its bytes.

#include "base/FileNames.h"

namespace vireo {

std::string_view FolderSeparators() { return "/"; }

std::filesystem::path SystemPath(const std::string& utf8Name) { return std::filesystem::path(utf8Name); }

std::string Utf8Name(const std::filesystem::path& path) { return path.native(); }

std::FILE* OpenCFile(const std::string& utf8Name, const char* mode) { return std::fopen(utf8Name.c_str(), mode); }

}  // namespace vireo
