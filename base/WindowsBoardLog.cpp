// The board log on Windows: FILE_APPEND_DATA (every write goes to the end),
// one WriteFile a record, FlushFileBuffers; the CSV header under a LockFileEx
// of the file. Names are UTF-8 inside the program and go to the wide calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

#include "base/BoardLog.h"
#include "base/WindowsText.h"

namespace vireo {

namespace {

// One WriteFile of the whole line; 0 or the error. A write cut short is a
// failure: the line is not whole.
DWORD WriteOnce(HANDLE file, const std::string& line) {
  DWORD written = 0;
  if (!::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return ::GetLastError();
  return written == line.size() ? 0 : ERROR_DISK_FULL;
}

}  // namespace

std::optional<BoardLog> BoardLog::Open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "the board log has no file name";
    return std::nullopt;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
  // the file's end, whoever else appends. Others may read and append too.
  HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open the board log " + path + " (" + SystemErrorReason(::GetLastError()) + ")";
    return std::nullopt;
  }
  BoardLog log;
  log.path_ = path;
  log.csv_ = IsCsvLogName(path);
  log.handle_ = file;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    error = "the board log " + path + " is not a plain file";
    return std::nullopt;
  }
  if (log.csv_) {
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      error = "cannot lock the board log " + path + " (" + SystemErrorReason(::GetLastError()) + ")";
      return std::nullopt;
    }
    LARGE_INTEGER size{};
    DWORD failed = ::GetFileSizeEx(file, &size) ? 0 : ::GetLastError();
    if (failed == 0 && size.QuadPart == 0) {
      failed = WriteOnce(file, BoardRecordCsvHeader());
      if (failed == 0 && !::FlushFileBuffers(file)) failed = ::GetLastError();
    }
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    if (failed != 0) {
      error = "cannot write the board log " + path + " (" + SystemErrorReason(failed) + ")";
      return std::nullopt;
    }
  }
  return log;
}

BoardLog::BoardLog(BoardLog&& other) noexcept
    : path_(std::move(other.path_)), csv_(other.csv_), handle_(std::exchange(other.handle_, nullptr)) {}

BoardLog& BoardLog::operator=(BoardLog&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    path_ = std::move(other.path_);
    csv_ = other.csv_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

BoardLog::~BoardLog() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool BoardLog::AppendLine(const std::string& line, std::string& error) {
  DWORD failed = handle_ == nullptr ? ERROR_INVALID_HANDLE : WriteOnce(handle_, line);
  if (failed == 0 && !::FlushFileBuffers(handle_)) failed = ::GetLastError();
  if (failed != 0) {
    error = "cannot write the board log " + path_ + " (" + SystemErrorReason(failed) + ")";
    return false;
  }
  return true;
}

std::string StationName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return Utf8FromWide(std::wstring_view(name, size));
}

std::string LoginName() {
  wchar_t name[257];
  DWORD size = 257;
  if (!::GetUserNameW(name, &size) || size == 0) return {};
  return Utf8FromWide(std::wstring_view(name, size - 1));  // size counts the final null
}

}  // namespace vireo
