/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page, and turns system error codes into
 * messages. Each conversion asks Windows for the length first, then fills a string of that size;
 * ANSI text passes through UTF-16 on its way to UTF-8. An empty result can mean empty input, input
 * too long for an int length, or a failed call.
 */
#include "base/WindowsText.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>

#include "base/TextEncoding.h"

namespace vireo {

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(utf8.size());
  // With an explicit length the count includes no terminating null, so the string's size is the
  // text's own.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The ANSI code page of the system (GetACP); bytes that it does not define
// become U+FFFD.
std::string Utf8FromAnsi(std::string_view ansi) {
  if (ansi.empty() || ansi.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(ansi.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, wide.data(), n);
  return Utf8FromWide(wide);
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER, Windows stores the address of a new buffer in `text`, hence the cast;
  // LocalFree releases it.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length != 0 && text != nullptr ? Utf8FromWide(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  // A code without a system message still gives readable text, such as "error 99999".
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

std::string SystemErrorReason(unsigned long code) {
  // Drops final full stops so that callers can put the reason in parentheses: "Access is denied."
  // becomes "Access is denied".
  std::string why = SystemErrorText(code);
  while (!why.empty() && why.back() == '.') why.pop_back();
  return why;
}

}  // namespace vireo
