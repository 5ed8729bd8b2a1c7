#pragma once

#include <string>
#include <string_view>

namespace vireo {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no
// sequence cut short, no overlong form, no surrogate, nothing above U+10FFFF.
// Plain ASCII is UTF-8.
bool IsValidUtf8(std::string_view text);

// `text` as UTF-8: every byte that does not begin a well-formed sequence
// becomes U+FFFD; well-formed text comes back as it is.
std::string WithBadBytesReplaced(std::string_view text);

// A text file's bytes as the program's UTF-8: kept when they are UTF-8 or
// begin with UTF-8's byte order mark, otherwise read in the system's ANSI code page, as the Windows profile
// reader reads a file that Notepad saved as "ANSI" (Windows: GetACP's page,
// 1250 on a Polish system, 1252 on a Western one). Linux has no ANSI code
// page: there the bytes are kept as they are.
std::string TextFileAsUtf8(std::string_view bytes);

// The system's ANSI code page to UTF-8: MultiByteToWideChar with CP_ACP on
// Windows; the bytes unchanged on other systems. One file per system.
std::string Utf8FromAnsi(std::string_view ansi);

}  // namespace vireo
