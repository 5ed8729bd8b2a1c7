// The counter file on Windows: LockFileEx on FILE.lock (polled with
// LOCKFILE_FAIL_IMMEDIATELY, so that the wait has a bound), FILE.tmp written
// and flushed with FlushFileBuffers, and MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which replaces FILE in
// one step and returns only once the move is on disk. Names are UTF-8 inside
// the program and go to the wide (W) calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <thread>

#include "base/WindowsText.h"
#include "serials/SerialFilePlatform.h"

namespace vireo::serials {

namespace {

// Writes every byte, flushes the file to disk and closes it; 0 or the error.
DWORD WriteCounterBytes(HANDLE file, const std::string& text) {
  DWORD error = 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, text.data() + done, chunk, &written, nullptr)) {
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

CounterFileLock::CounterFileLock(const std::string& path, std::chrono::milliseconds wait) {
  const std::string lockPath = path + ".lock";
  // GENERIC_READ | GENERIC_WRITE: LockFileEx takes only a handle with one of
  // them. Every process shares the file; none ever writes it.
  const HANDLE file = ::CreateFileW(WideFromUtf8(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw SerialStoreError("cannot lock the serial counter file " + path + " (cannot open " + lockPath + ": " +
                           SystemErrorReason(::GetLastError()) + ")");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      ::CloseHandle(file);
      throw SerialStoreError("cannot lock the serial counter file " + path + " (LockFileEx of " + lockPath + ": " +
                             SystemErrorReason(error) + ")");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::CloseHandle(file);
      throw SerialStoreError("cannot lock the serial counter file " + path + " (another process has held " +
                             lockPath + " for " + LockWaitText(wait) + ")");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

CounterFileLock::~CounterFileLock() {
  const HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
}

std::optional<std::string> ReadCounterFile(const std::string& path) {
  const HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    throw SerialStoreError("cannot read the serial counter file " + path + " (" + SystemErrorReason(error) + ")");
  }
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    throw SerialStoreError("cannot read the serial counter file " + path + " (not a plain file)");
  }
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) > kMaxCounterFileSize) {
    ::CloseHandle(file);
    throw SerialStoreError("the serial counter file " + path + " is " + std::to_string(size.QuadPart) +
                           " bytes, too large for one; it is left as it is");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(file);
      throw SerialStoreError("cannot read the serial counter file " + path + " (" + SystemErrorReason(error) + ")");
    }
    if (read == 0) break;
    text.append(buffer, read);
  }
  ::CloseHandle(file);
  return text;
}

void ReplaceCounterFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const std::wstring wideTemporary = WideFromUtf8(temporary);
  // CREATE_ALWAYS: a FILE.tmp left by a crash is written over (a link to
  // elsewhere needs rights that a station does not give).
  const HANDLE file = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw SerialStoreError("cannot write the serial counter file " + path + " (cannot create " + temporary + ": " +
                           SystemErrorReason(::GetLastError()) + ")");
  }
  if (const DWORD error = WriteCounterBytes(file, text); error != 0) {
    ::DeleteFileW(wideTemporary.c_str());
    throw SerialStoreError("cannot write the serial counter file " + path + " (" + temporary + ": " +
                           SystemErrorReason(error) + "); it is left as it was");
  }
  if (!::MoveFileExW(wideTemporary.c_str(), WideFromUtf8(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(wideTemporary.c_str());
    throw SerialStoreError("cannot write the serial counter file " + path + " (moving " + temporary + " over it: " +
                           SystemErrorReason(error) + "); it is left as it was");
  }
}

}  // namespace vireo::serials
