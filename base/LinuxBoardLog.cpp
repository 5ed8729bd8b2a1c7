// The board log on Linux: O_APPEND, one write(2) a record, fsync; the CSV
// header under an flock of the file.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/BoardLog.h"
#include "base/Exception.h"

namespace vireo {

namespace {


int SyncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// One write of the whole line; 0, or why not. A write cut short (a full
// disk, a file-size limit) is a failure: the line is not whole.
int WriteOnce(int fd, const std::string& line) {
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) != line.size()) return ENOSPC;
  return 0;
}

}  // namespace

std::optional<BoardLog> BoardLog::Open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "the board log has no file name";
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO at that path must not hold the run until a reader
  // comes; anything but a plain file is refused below.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = "cannot open the board log " + path + " (" + ErrnoReason(errno) + ")";
    return std::nullopt;
  }
  BoardLog log;
  log.path_ = path;
  log.csv_ = IsCsvLogName(path);
  log.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the board log " + path + " is not a plain file";
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (log.csv_) {
    // Two runs starting on a new file at once: one header, written by the first.
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      error = "cannot lock the board log " + path + " (" + ErrnoReason(errno) + ")";
      return std::nullopt;
    }
    int failed = ::fstat(fd, &st) != 0 ? errno : 0;
    if (failed == 0 && st.st_size == 0) {
      failed = WriteOnce(fd, BoardRecordCsvHeader());
      if (failed == 0) failed = SyncFile(fd);
    }
    ::flock(fd, LOCK_UN);
    if (failed != 0) {
      error = "cannot write the board log " + path + " (" + ErrnoReason(failed) + ")";
      return std::nullopt;
    }
  }
  return log;
}

BoardLog::BoardLog(BoardLog&& other) noexcept
    : path_(std::move(other.path_)), csv_(other.csv_), fd_(std::exchange(other.fd_, -1)) {}

BoardLog& BoardLog::operator=(BoardLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    csv_ = other.csv_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BoardLog::~BoardLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool BoardLog::AppendLine(const std::string& line, std::string& error) {
  int failed = fd_ < 0 ? EBADF : WriteOnce(fd_, line);
  if (failed == 0) failed = SyncFile(fd_);
  if (failed != 0) {
    error = "cannot write the board log " + path_ + " (" + ErrnoReason(failed) + ")";
    return false;
  }
  return true;
}

std::string StationName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string LoginName() {
  char name[256] = {};
  if (::getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return name;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  const char* user = std::getenv("USER");
  return user != nullptr ? user : "";
}

}  // namespace vireo
