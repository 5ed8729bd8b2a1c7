// Reading a plain file on Windows: a folder, a named pipe or a device (NUL,
// COM1) of that name is refused before it is read; the type is taken from
// the open handle (GetFileType, its attributes), not from the name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/FileNames.h"
#include "base/FileReads.h"
#include "base/WindowsText.h"

namespace vireo {

namespace {

constexpr DWORD kPiece = 1024 * 1024;

FileRead Refused(FileRead::Refusal kind, std::string why) {
  FileRead read;
  read.Outcome = FileReadOutcome::Refused;
  read.Kind = kind;
  read.Why = std::move(why);
  return read;
}

std::string SystemReason(DWORD error) { return SystemErrorReason(error); }

class OpenHandle {
 public:
  explicit OpenHandle(HANDLE handle) : handle_(handle) {}
  ~OpenHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

FileRead ReadPlainFile(const std::string& path, std::uint64_t maxBytes) {
  const std::wstring name = SystemPath(path).wstring();
  // Backup semantics: a folder opens too, and is then refused as a folder.
  const OpenHandle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      // A link whose target is not there still has attributes of its own.
      if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return Refused(FileRead::Refusal::BadLink, "a link to nothing");
      }
      return FileRead{};
    }
    if (error == ERROR_CANT_RESOLVE_FILENAME) return Refused(FileRead::Refusal::BadLink, "a link that loops");
    return Refused(FileRead::Refusal::Open, SystemReason(error));
  }
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
    return Refused(FileRead::Refusal::NotPlain, "a pipe or a device, not a plain file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) {
    return Refused(FileRead::Refusal::Open, SystemReason(GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Refused(FileRead::Refusal::Folder, "a folder, not a plain file");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size)) return Refused(FileRead::Refusal::Open, SystemReason(GetLastError()));
  FileRead read;
  read.Size = static_cast<std::uint64_t>(size.QuadPart);
  if (read.Size > maxBytes) {
    read.Outcome = FileReadOutcome::TooLarge;
    return read;
  }
  read.Bytes.reserve(static_cast<std::size_t>(read.Size));
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    if (FileReadStopped()) return Refused(FileRead::Refusal::Stopped, "the read was stopped");
    DWORD n = 0;
    if (!ReadFile(file.Get(), piece.data(), kPiece, &n, nullptr)) return Refused(FileRead::Refusal::ReadFailed, SystemReason(GetLastError()));
    if (n == 0) break;
    if (read.Bytes.size() + n > maxBytes) {
      read.Size = read.Bytes.size() + n;
      read.Bytes.clear();
      read.Outcome = FileReadOutcome::TooLarge;
      return read;
    }
    read.Bytes.insert(read.Bytes.end(), piece.begin(), piece.begin() + n);
  }
  read.Size = read.Bytes.size();
  read.Outcome = FileReadOutcome::Read;
  return read;
}

}  // namespace vireo
