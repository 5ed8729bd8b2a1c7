/*
 * Finds a path's folder by text alone.
 */
#include "base/FileNames.h"

namespace vireo {

std::string FolderOf(const std::string& path, std::string_view separators) {
  const auto pos = path.find_last_of(separators);
  // For "a/b.fw", pos is 1, giving "a/".
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

}  // namespace vireo
