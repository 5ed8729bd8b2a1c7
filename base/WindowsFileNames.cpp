// File names on Windows: a folder ends at "\" or at "/".
#include "base/FileNames.h"

namespace vireo {

std::string_view FolderSeparators() { return "\\/"; }

}  // namespace vireo
