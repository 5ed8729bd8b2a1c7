// The board log on Windows: FILE_APPEND_DATA (every write goes to the end),
// one WriteFile a record, FlushFileBuffers, each append (and the CSV header)
// under a LockFileEx of the whole file. Names are UTF-8 inside the program
// and go to the wide calls.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string_view>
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

// The whole file, locked for this handle while the object lives: one append
// at a time across processes. Locking beyond the file's end is allowed, so
// the range covers what the append adds.
class FileLock {
 public:
  explicit FileLock(HANDLE file) : file_(file) {
    error_ = ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_) ? 0 : ::GetLastError();
  }
  ~FileLock() {
    if (error_ == 0) ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  DWORD Error() const { return error_; }

 private:
  HANDLE file_;
  OVERLAPPED whole_{};
  DWORD error_;
};

// Whether the file's last byte is a line end (or the file is empty); true
// when it cannot be read.
bool EndsWithLineEnd(HANDLE file, std::uint64_t size) {
  if (size == 0) return true;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(size - 1);
  at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
  char last = 0;
  DWORD read = 0;
  return !::ReadFile(file, &last, 1, &read, &at) || read != 1 || last == '\n';
}

// Appends `text` under the file's lock (held by the caller) and flushes it;
// 0 or the error. A file whose last line was cut off (a full disk, a power
// cut, another program) gets a line end first, so that this record reads as
// a line of its own. A handle that may only append cannot cut a failed write
// off again (that needs write access to the data, which would let a write
// land elsewhere than at the end).
DWORD AppendWhole(HANDLE file, std::string text, std::string_view lineEnd) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return ::GetLastError();
  if (!EndsWithLineEnd(file, static_cast<std::uint64_t>(size.QuadPart))) text.insert(0, lineEnd);
  DWORD failed = WriteOnce(file, text);
  if (failed == 0 && !::FlushFileBuffers(file)) failed = ::GetLastError();
  return failed;
}

}  // namespace

std::optional<BoardLog> BoardLog::Open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "the board log has no file name";
    return std::nullopt;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
  // the file's end, whoever else appends. GENERIC_READ because LockFileEx
  // takes only a handle with GENERIC_READ or GENERIC_WRITE access (and an
  // append looks at the last byte). Others may read and append too.
  HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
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
    // Two runs starting on a new file at once: one header, written by the first.
    const FileLock lock(file);
    if (lock.Error() != 0) {
      error = "cannot lock the board log " + path + " (" + SystemErrorReason(lock.Error()) + ")";
      return std::nullopt;
    }
    LARGE_INTEGER size{};
    DWORD failed = ::GetFileSizeEx(file, &size) ? 0 : ::GetLastError();
    if (failed == 0 && size.QuadPart == 0) failed = AppendWhole(file, BoardRecordCsvHeader(), "\r\n");
    if (failed != 0) {
      error = "cannot write the board log " + path + " (" + SystemErrorReason(failed) + ")";
      return std::nullopt;
    }
    if (size.QuadPart > 0) {
      std::string start(kCsvHeaderReadSize, '\0');
      OVERLAPPED at{};
      DWORD read = 0;
      if (!::ReadFile(file, start.data(), static_cast<DWORD>(start.size()), &read, &at)) {
        error = "cannot read the header line of the board log " + path + " to check its columns (" +
                SystemErrorReason(::GetLastError()) + ")";
        return std::nullopt;
      }
      start.resize(read);
      error = CsvLogHeaderProblem(path, start);
      if (!error.empty()) return std::nullopt;
    }
  }
  return log;
}

BoardLog::BoardLog(BoardLog&& other) noexcept
    : path_(std::move(other.path_)),
      csv_(other.csv_),
      appending_(std::move(other.appending_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

BoardLog& BoardLog::operator=(BoardLog&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    path_ = std::move(other.path_);
    csv_ = other.csv_;
    appending_ = std::move(other.appending_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

BoardLog::~BoardLog() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

namespace {

// Whether `path` no longer names the file open as `file`: it was renamed
// away, removed, or another file took its name.
bool PathNamesAnotherFile(const std::string& path, HANDLE file) {
  BY_HANDLE_FILE_INFORMATION open{};
  if (!::GetFileInformationByHandle(file, &open)) return false;
  HANDLE named = ::CreateFileW(WideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD why = ::GetLastError();
    return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION now{};
  const bool read = ::GetFileInformationByHandle(named, &now);
  ::CloseHandle(named);
  return read && (now.dwVolumeSerialNumber != open.dwVolumeSerialNumber || now.nFileIndexHigh != open.nFileIndexHigh ||
                  now.nFileIndexLow != open.nFileIndexLow);
}

}  // namespace

bool BoardLog::AppendLine(const std::string& line, std::string& error) {
  // The lock of the file is the handle's, which the threads of one run
  // share: they take turns here first.
  const std::lock_guard<std::mutex> turn(*appending_);
  // The log's name names another file now (rotated: renamed, a new one
  // made; moved away): the record goes to the file of that name, made when
  // missing.
  if (handle_ != nullptr && PathNamesAnotherFile(path_, static_cast<HANDLE>(handle_))) {
    std::optional<BoardLog> fresh = Open(path_, error);
    if (!fresh) return false;
    std::swap(handle_, fresh->handle_);
  }
  DWORD failed = handle_ == nullptr ? ERROR_INVALID_HANDLE : 0;
  if (failed == 0) {
    const FileLock lock(handle_);
    // A CSV log emptied under it gets its header line again, so that its
    // records read back.
    LARGE_INTEGER size{};
    const bool emptied = csv_ && ::GetFileSizeEx(handle_, &size) && size.QuadPart == 0;
    failed = lock.Error() != 0 ? lock.Error()
                               : AppendWhole(handle_, emptied ? BoardRecordCsvHeader() + line : line, csv_ ? "\r\n" : "\n");
  }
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
