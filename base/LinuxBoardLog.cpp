// The board log on Linux: O_APPEND, one write(2) a record, fsync, each
// append (and the CSV header) under an flock of the file; a write cut short
// is cut off again.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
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

// Takes the file's lock for the life of the object: one append at a time
// across processes (each of which opens the file for itself).
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    int locked;
    do {
      locked = ::flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    error_ = locked == 0 ? 0 : errno;
  }
  ~FileLock() {
    if (error_ == 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int Error() const { return error_; }

 private:
  int fd_;
  int error_;
};

// Whether the file's last byte is a line end (or the file is empty); true
// when it cannot be read (a log opened for writing only).
bool EndsWithLineEnd(int fd, off_t size) {
  if (size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

// Appends `text` under the file's lock (held by the caller) and flushes it;
// 0, or why not. A write cut short (a full disk, a file-size limit, EFBIG
// with SIGXFSZ ignored) or a failed flush leaves the file at the length it
// had before: no part of a line stays behind for the next record to be
// glued to. A file whose last line was cut off by someone else (a power
// cut, another program) gets a line end first, so that this record still
// reads as a line of its own; that part is never cut off, it is not ours.
int AppendWhole(int fd, std::string text, std::string_view lineEnd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const off_t before = st.st_size;
  if (!EndsWithLineEnd(fd, before)) text.insert(0, lineEnd);
  int failed = 0;
  for (std::size_t written = 0; written < text.size() && failed == 0;) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      failed = ENOSPC;
    } else if (errno != EINTR) {
      failed = errno;
    }
  }
  if (failed == 0) failed = SyncFile(fd);
  if (failed != 0) {
    int cut;
    do {
      cut = ::ftruncate(fd, before);
    } while (cut != 0 && errno == EINTR);
  }
  return failed;
}

}  // namespace

std::optional<BoardLog> BoardLog::Open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "the board log has no file name";
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO at that path must not hold the run until a reader
  // comes; anything but a plain file is refused below.
  // Read access only to see whether the file ends with a line end; a log
  // that this user may append to but not read is still taken.
  const auto openFor = [&](int access) {
    int opened;
    do {
      opened = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    } while (opened < 0 && errno == EINTR);
    return opened;
  };
  int fd = openFor(O_RDWR);
  if (fd < 0 && errno == EACCES) fd = openFor(O_WRONLY);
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
    const FileLock lock(fd);
    if (lock.Error() != 0) {
      error = "cannot lock the board log " + path + " (" + ErrnoReason(lock.Error()) + ")";
      return std::nullopt;
    }
    int failed = ::fstat(fd, &st) != 0 ? errno : 0;
    if (failed == 0 && st.st_size == 0) failed = AppendWhole(fd, BoardRecordCsvHeader(), "\r\n");
    if (failed != 0) {
      error = "cannot write the board log " + path + " (" + ErrnoReason(failed) + ")";
      return std::nullopt;
    }
    if (st.st_size > 0) {
      std::string start(kCsvHeaderReadSize, '\0');
      ssize_t n;
      do {
        n = ::pread(fd, start.data(), start.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = "cannot read the header line of the board log " + path + " to check its columns (" +
                ErrnoReason(errno) + ")";
        return std::nullopt;
      }
      start.resize(static_cast<std::size_t>(n));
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
      fd_(std::exchange(other.fd_, -1)) {}

BoardLog& BoardLog::operator=(BoardLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    csv_ = other.csv_;
    appending_ = std::move(other.appending_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BoardLog::~BoardLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Whether `path` no longer names the file open as `fd`: it was renamed away
// (logrotate), removed, or another file took its name.
bool PathNamesAnotherFile(const std::string& path, int fd) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0) return false;
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

bool BoardLog::AppendLine(const std::string& line, std::string& error) {
  // The lock of the file is the process's (flock), not a thread's: the
  // threads of one run take turns here first.
  const std::lock_guard<std::mutex> turn(*appending_);
  // The log's name names another file now (rotated: renamed, a new one
  // made; moved away): the record goes to the file of that name, made when
  // missing, as the operator (and the journal's sender) look for it there.
  if (fd_ >= 0 && PathNamesAnotherFile(path_, fd_)) {
    std::optional<BoardLog> fresh = Open(path_, error);
    if (!fresh) return false;
    std::swap(fd_, fresh->fd_);
  }
  int failed = fd_ < 0 ? EBADF : 0;
  if (failed == 0) {
    const FileLock lock(fd_);
    // A CSV log emptied under it (logrotate's copytruncate) gets its header
    // line again, so that its records read back.
    struct stat st {};
    const bool emptied = csv_ && ::fstat(fd_, &st) == 0 && st.st_size == 0;
    failed = lock.Error() != 0 ? lock.Error()
                               : AppendWhole(fd_, emptied ? BoardRecordCsvHeader() + line : line, csv_ ? "\r\n" : "\n");
  }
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
