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

#include "base/FileNames.h"
#include "base/FileWrites.h"
#include "base/WindowsText.h"

namespace vireo {

namespace {

// "name.partial-PID-N", beside `name`; N counts up on every call.
std::string NameBeside(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return name + ".partial-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

bool AlreadyExists(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

HANDLE CreateExclusive(const std::string& path) {
  return ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
  if (file == INVALID_HANDLE_VALUE) throw Exception("Cannot create file " + path + " (" + SystemErrorReason(error) + ")");

  if (const DWORD failed = WriteFlushClose(file, bytes); failed != 0) {
    ::DeleteFileW(WideFromUtf8(temporary).c_str());
    throw Exception("Cannot write file " + path + " (" + SystemErrorReason(failed) + ")");
  }
  // The move replaces an existing file in one step and returns only once it
  // is on disk; the old file is never deleted first.
  if (!::MoveFileExW(WideFromUtf8(temporary).c_str(), WideFromUtf8(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD failed = ::GetLastError();
    ::DeleteFileW(WideFromUtf8(temporary).c_str());
    throw Exception("Cannot write file " + path + " (" + SystemErrorReason(failed) + ")");
  }
}

std::string MakeFolderBeside(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = NameBeside(target);
    if (::CreateDirectoryW(WideFromUtf8(folder).c_str(), nullptr)) return folder;
    if (const DWORD error = ::GetLastError(); !AlreadyExists(error)) {
      throw Exception("Cannot create folder " + folder + " (" + SystemErrorReason(error) + ")");
    }
  }
  throw Exception("Cannot create a folder beside " + target + " (every name is taken)");
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const HANDLE file = CreateExclusive(path);
  if (file == INVALID_HANDLE_VALUE) throw Exception("Cannot create file " + path + " (" + SystemErrorReason(::GetLastError()) + ")");
  if (const DWORD error = WriteFlushClose(file, bytes); error != 0) {
    throw Exception("Cannot write file " + path + " (" + SystemErrorReason(error) + ")");
  }
}

std::string PutFolderInPlace(const std::string& fresh, const std::string& target) {
  // A folder cannot replace another in one move: the old one goes aside
  // first and comes back if the new one cannot take its place.
  const std::wstring wideFresh = WideFromUtf8(fresh);
  const std::wstring wideTarget = WideFromUtf8(target);
  std::string old;
  if (::GetFileAttributesW(wideTarget.c_str()) != INVALID_FILE_ATTRIBUTES) {
    old = NameBeside(target);
    if (!::MoveFileExW(wideTarget.c_str(), WideFromUtf8(old).c_str(), MOVEFILE_WRITE_THROUGH)) {
      throw Exception("Cannot move folder " + target + " aside (" + SystemErrorReason(::GetLastError()) + ")");
    }
  }
  if (!::MoveFileExW(wideFresh.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (!old.empty()) ::MoveFileExW(WideFromUtf8(old).c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH);
    throw Exception("Cannot put folder " + target + " in place (" + SystemErrorReason(error) + ")");
  }
  return old;
}

void RemoveFolderTree(const std::string& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(SystemPath(path), ignored);
}

}  // namespace vireo
