#pragma once

#include <string>
#include <string_view>

// Texts between the core (UTF-8: log lines, form texts, file and port names)
// and the wide (W) Win32 API, which the window uses throughout. Nothing goes
// through the ANSI code page.
namespace win32 {

std::wstring FromUtf8(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

}  // namespace win32
