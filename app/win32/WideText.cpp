/*
 * Passes both conversions straight to the base library's converters and keeps no state.
 */
#include "app/win32/WideText.h"

#include "base/WindowsText.h"

namespace win32 {

std::wstring FromUtf8(std::string_view utf8) { return vireo::WideFromUtf8(utf8); }
std::string ToUtf8(std::wstring_view wide) { return vireo::Utf8FromWide(wide); }

}  // namespace win32
