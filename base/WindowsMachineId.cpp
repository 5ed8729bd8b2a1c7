// The machine id on Windows: MachineGuid under
// HKLM\SOFTWARE\Microsoft\Cryptography, made when the system is installed
// (and made again by sysprep for an image meant for cloning). Read from the
// 64-bit view of the registry also by a 32-bit build.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/MachineId.h"
#include "base/WindowsText.h"

namespace vireo {

std::string MachineId() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t value[128] = {};
  DWORD type = 0;
  DWORD size = sizeof value - sizeof(wchar_t);  // room for a final null the value may lack
  const LSTATUS read = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  ::RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring_view text(value, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return MachineIdOfText(Utf8FromWide(text));
}

}  // namespace vireo
