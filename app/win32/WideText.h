#pragma once

#include <string>
#include <string_view>

// Texts between the core (UTF-8 log lines and form texts; file and port names
// in the system's ANSI code page, as CreateFileA and the C library open them)
// and the wide (W) Win32 API, which the window uses throughout.
namespace win32 {

std::wstring FromUtf8(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);
std::wstring FromAnsi(std::string_view ansi);
// Characters that the code page cannot hold become '?': such a name then
// names no file, and opening it fails with the core's "Cannot open file".
std::string ToAnsi(std::wstring_view wide);

}  // namespace win32
