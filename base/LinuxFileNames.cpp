// File names on Linux: folders end only at "/".

#include "base/FileNames.h"

namespace vireo {

std::string_view FolderSeparators() { return "/"; }

}  // namespace vireo
