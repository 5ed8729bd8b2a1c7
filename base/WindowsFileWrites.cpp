// Whole-file writes on Windows: CREATE_NEW temporary files, FlushFileBuffers,
// and MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, so
// that an existing file is replaced by the move itself and never deleted
// first. Names are UTF-8 inside the program and go to the wide (W) calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "base/FileWrites.h"

namespace vireo {

namespace {

// UTF-8 to UTF-16. A name that is not valid UTF-8 came from an ANSI source
// (an argument of a narrow command line) and is read in the ANSI code page.
std::wstring Wide(const std::string& name) {
  if (name.empty()) return std::wstring();
  for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int n = ::MultiByteToWideChar(codePage, flags, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0) continue;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, flags, name.data(), static_cast<int>(name.size()), wide.data(), n);
    return wide;
  }
  return std::wstring();
}

std::string Utf8(const wchar_t* text, int length) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The system's text for an error code, in UTF-8, without the final period.
std::string Why(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string why = n > 0 ? Utf8(text, static_cast<int>(n)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!why.empty() && (why.back() == '\r' || why.back() == '\n' || why.back() == ' ' || why.back() == '.')) {
    why.pop_back();
  }
  return why.empty() ? "error " + std::to_string(error) : why;
}

// "name.partial-PID-N", beside `name`; N counts up on every call.
std::string NameBeside(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return name + ".partial-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

bool AlreadyExists(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

HANDLE CreateExclusive(const std::string& path) {
  return ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes every byte, flushes the file to disk and closes it; 0 or the error.
DWORD WriteFlushClose(HANDLE file, std::span<const std::uint8_t> bytes) {
  DWORD error = 0;
  std::size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
      error = ::GetLastError();
    } else if (written == 0) {
      error = ERROR_WRITE_FAULT;
    }
    done += written;
  }
  if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
  if (!::CloseHandle(file) && error == 0) error = ::GetLastError();
  return error;
}

}  // namespace

std::filesystem::path FileSystemPath(const std::string& name) { return std::filesystem::path(Wide(name)); }
std::string FileNameOf(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return Utf8(wide.data(), static_cast<int>(wide.size()));
}

void SaveWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  // Another writer may hold a name of this pattern: take the next one.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = NameBeside(path);
    file = CreateExclusive(temporary);
    if (file == INVALID_HANDLE_VALUE && !AlreadyExists(error = ::GetLastError())) break;
  }
  if (file == INVALID_HANDLE_VALUE) throw Exception("Cannot create file " + path + " (" + Why(error) + ")");

  if (const DWORD failed = WriteFlushClose(file, bytes); failed != 0) {
    ::DeleteFileW(Wide(temporary).c_str());
    throw Exception("Cannot write file " + path + " (" + Why(failed) + ")");
  }
  // The move replaces an existing file in one step and returns only once it
  // is on disk; the old file is never deleted first.
  if (!::MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD failed = ::GetLastError();
    ::DeleteFileW(Wide(temporary).c_str());
    throw Exception("Cannot write file " + path + " (" + Why(failed) + ")");
  }
}

std::string MakeFolderBeside(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = NameBeside(target);
    if (::CreateDirectoryW(Wide(folder).c_str(), nullptr)) return folder;
    if (const DWORD error = ::GetLastError(); !AlreadyExists(error)) {
      throw Exception("Cannot create folder " + folder + " (" + Why(error) + ")");
    }
  }
  throw Exception("Cannot create a folder beside " + target + " (every name is taken)");
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const HANDLE file = CreateExclusive(path);
  if (file == INVALID_HANDLE_VALUE) throw Exception("Cannot create file " + path + " (" + Why(::GetLastError()) + ")");
  if (const DWORD error = WriteFlushClose(file, bytes); error != 0) {
    throw Exception("Cannot write file " + path + " (" + Why(error) + ")");
  }
}

std::string PutFolderInPlace(const std::string& fresh, const std::string& target) {
  // A folder cannot replace another in one move: the old one goes aside
  // first and comes back if the new one cannot take its place.
  const std::wstring wideFresh = Wide(fresh);
  const std::wstring wideTarget = Wide(target);
  std::string old;
  if (::GetFileAttributesW(wideTarget.c_str()) != INVALID_FILE_ATTRIBUTES) {
    old = NameBeside(target);
    if (!::MoveFileExW(wideTarget.c_str(), Wide(old).c_str(), MOVEFILE_WRITE_THROUGH)) {
      throw Exception("Cannot move folder " + target + " aside (" + Why(::GetLastError()) + ")");
    }
  }
  if (!::MoveFileExW(wideFresh.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (!old.empty()) ::MoveFileExW(Wide(old).c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH);
    throw Exception("Cannot put folder " + target + " in place (" + Why(error) + ")");
  }
  return old;
}

void RemoveFolderTree(const std::string& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(FileSystemPath(path), ignored);
}

}  // namespace vireo
