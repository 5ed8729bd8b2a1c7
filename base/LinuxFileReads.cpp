// Reading a plain file on Linux: opened with O_NONBLOCK, so that a FIFO
// with no writer does not hold the program in open(2); its type is then
// taken from the open file itself (fstat), not from its name, so that
// nothing can be swapped in between.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/FileNames.h"
#include "base/FileReads.h"

namespace vireo {

namespace {

constexpr std::size_t kPiece = 1024 * 1024;

std::string WhatItIs(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder, not a plain file";
  if (S_ISFIFO(mode)) return "a FIFO, not a plain file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a plain file";
  if (S_ISSOCK(mode)) return "a socket, not a plain file";
  return "not a plain file";
}

FileRead Refused(FileRead::Refusal kind, std::string why) {
  FileRead read;
  read.Outcome = FileReadOutcome::Refused;
  read.Kind = kind;
  read.Why = std::move(why);
  return read;
}

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileRead ReadPlainFile(const std::string& path, std::uint64_t maxBytes) {
  const std::string name = SystemPath(path).string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // A link whose target is not there is something of that name all the same.
      struct stat link {};
      if (::lstat(name.c_str(), &link) == 0) return Refused(FileRead::Refusal::BadLink, "a link to nothing");
      FileRead read;
      read.Outcome = FileReadOutcome::Missing;
      return read;
    }
    if (error == ELOOP) return Refused(FileRead::Refusal::BadLink, "a link that loops");
    if (error == ENXIO) return Refused(FileRead::Refusal::NotPlain, "a socket or a device, not a plain file");
    return Refused(FileRead::Refusal::Open, ErrnoReason(error));
  }
  const OpenFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Refused(FileRead::Refusal::Open, ErrnoReason(errno));
  if (!S_ISREG(info.st_mode)) return Refused(S_ISDIR(info.st_mode) ? FileRead::Refusal::Folder : FileRead::Refusal::NotPlain, WhatItIs(info.st_mode));
  FileRead read;
  read.Size = static_cast<std::uint64_t>(info.st_size);
  if (read.Size > maxBytes) {
    read.Outcome = FileReadOutcome::TooLarge;
    return read;
  }
  // The size is a guess for the room to keep; the file's end is where a read
  // gives nothing more (it may have grown or shrunk since).
  read.Bytes.reserve(static_cast<std::size_t>(read.Size));
  std::vector<std::uint8_t> piece(kPiece);
  for (;;) {
    if (FileReadStopped()) return Refused(FileRead::Refusal::Stopped, "the read was stopped");
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refused(FileRead::Refusal::ReadFailed, ErrnoReason(errno));
    }
    if (n == 0) break;
    if (read.Bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      read.Size = read.Bytes.size() + static_cast<std::size_t>(n);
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
