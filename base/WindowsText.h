#pragma once

// Windows only. Text inside the program is UTF-8 on every system: log lines,
// form texts, file names, port descriptions. The wide (W) Win32 calls take
// and give UTF-16; these two conversions are the only way between the two.
// No text goes through the ANSI code page: a file name such as "Łódź.fw" or
// "файл.fw" would come out as another name (or "?") there.

#include <string>
#include <string_view>

namespace vireo {

// UTF-8 to UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

// The system's text for a Win32 error code (GetLastError), in UTF-8, without
// its line end; "error N" where the system has none.
std::string SystemErrorText(unsigned long code);

// The same text without its final period, to stand inside a sentence.
std::string SystemErrorReason(unsigned long code);

}  // namespace vireo
