/*
 * Turns a command's dialog options into one blocking GetOpenFileNameW call and its answer back
 * into UTF-8. The structure only points at the converted texts, so they are kept in locals that
 * outlive the call.
 */
#include "app/win32/OpenFileDialog.h"

#include <commdlg.h>

#include <vector>

#include "app/win32/WideText.h"

namespace win32 {

std::wstring DialogFilter(std::string_view filter) {
  std::wstring result = FromUtf8(filter);
  for (wchar_t& c : result)
    if (c == L'|') c = L'\0';
  // A description without patterns gets them all.
  std::size_t parts = 1;
  for (wchar_t c : result) parts += c == L'\0' ? 1 : 0;
  // Texts pair up as description and pattern, so an odd count means the last pattern is lacking:
  // "All files" counts 1 and gains NUL and "*.*". The explicit length 4 keeps the literal's
  // leading NUL.
  if (parts % 2 == 1) result += std::wstring(L"\0*.*", 4);
  result.push_back(L'\0');
  result.push_back(L'\0');
  return result;
}

std::optional<std::string> ShowOpenDialog(HWND owner, const vireo::FileDialogOptions& options) {
  const std::wstring title = FromUtf8(options.Title);
  const std::wstring filter = DialogFilter(options.Filter);
  std::wstring defaultExt = FromUtf8(options.DefaultExt);
  if (!defaultExt.empty() && defaultExt.front() == L'.') defaultExt.erase(0, 1);
  const std::wstring initialDir = FromUtf8(options.InitialDir);
  std::vector<wchar_t> file(32768, L'\0');
  const std::wstring preset = FromUtf8(options.FileName);
  // A name that would leave no room for its closing NUL is dropped, and the box starts empty.
  if (preset.size() < file.size()) preset.copy(file.data(), preset.size());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
  ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
  ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  // Zero means cancelled or failed; callers cannot tell which.
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return ToUtf8(file.data());
}

}  // namespace win32
