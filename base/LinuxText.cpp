// Text on Linux: there is no ANSI code page; bytes stay as they are.

#include "base/TextEncoding.h"

namespace vireo {

std::string Utf8FromAnsi(std::string_view ansi) { return std::string(ansi); }

}  // namespace vireo
