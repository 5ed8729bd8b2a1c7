// The counter file on Linux: flock on FILE.lock (polled, so that the wait has
// a bound), FILE.tmp written and fsync'ed, renamed over FILE, and the folder
// fsync'ed so that the rename itself survives a power cut.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/Exception.h"
#include "serials/SerialFilePlatform.h"

namespace vireo::serials {

namespace {

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte, flushes the file to disk and closes it; 0 or errno.
int WriteCounterBytes(int fd, const std::string& text) {
  int error = 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      error = ENOSPC;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  while (error == 0 && ::fsync(fd) != 0) {
    if (errno != EINTR) error = errno;
  }
  // A failed close can be the first word of a failed write (NFS, quotas).
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// Flushes the folder's entries (the rename) to disk; 0 or errno. A file
// system that cannot flush folders (EINVAL) keeps them as it keeps them.
int SyncCounterFolder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const int fd = OpenRetrying(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOTSUP) error = errno;
    break;
  }
  ::close(fd);
  return error;
}

}  // namespace

CounterFileLock::CounterFileLock(const std::string& path, std::chrono::milliseconds wait) {
  const std::string lockPath = path + ".lock";
  const int fd = OpenRetrying(lockPath, O_RDWR | O_CREAT | O_NOCTTY);
  if (fd < 0) {
    throw SerialStoreError("cannot lock the serial counter file " + path + " (cannot open " + lockPath + ": " +
                           ErrnoReason(errno) + ")");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      ::close(fd);
      throw SerialStoreError("cannot lock the serial counter file " + path + " (flock of " + lockPath + ": " +
                             ErrnoReason(error) + ")");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      throw SerialStoreError("cannot lock the serial counter file " + path + " (another process has held " +
                             lockPath + " for " + LockWaitText(wait) + ")");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  handle_ = fd;
}

CounterFileLock::~CounterFileLock() {
  // Closing the only descriptor of the open file releases its flock.
  ::close(static_cast<int>(handle_));
}

std::optional<std::string> ReadCounterFile(const std::string& path) {
  const int fd = OpenRetrying(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SerialStoreError("cannot read the serial counter file " + path + " (" + ErrnoReason(errno) + ")");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SerialStoreError("cannot read the serial counter file " + path + " (not a plain file)");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCounterFileSize) {
    ::close(fd);
    throw SerialStoreError("the serial counter file " + path + " is " + std::to_string(st.st_size) +
                           " bytes, too large for one; it is left as it is");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw SerialStoreError("cannot read the serial counter file " + path + " (" + ErrnoReason(error) + ")");
    }
  }
  ::close(fd);
  return text;
}

void ReplaceCounterFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // A FILE.tmp left by a crash is removed rather than written through: it
  // might be a link to somewhere else.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw SerialStoreError("cannot write the serial counter file " + path + " (cannot remove the old " + temporary +
                           ": " + ErrnoReason(errno) + ")");
  }
  const int fd = OpenRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY);
  if (fd < 0) {
    throw SerialStoreError("cannot write the serial counter file " + path + " (cannot create " + temporary + ": " +
                           ErrnoReason(errno) + ")");
  }
  if (const int error = WriteCounterBytes(fd, text); error != 0) {
    ::unlink(temporary.c_str());
    throw SerialStoreError("cannot write the serial counter file " + path + " (" + temporary + ": " +
                           ErrnoReason(error) + "); it is left as it was");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw SerialStoreError("cannot write the serial counter file " + path + " (rename of " + temporary + ": " +
                           ErrnoReason(error) + "); it is left as it was");
  }
  if (const int error = SyncCounterFolder(path); error != 0) {
    throw SerialStoreError("wrote the serial counter file " + path + ", but cannot flush its folder to disk (" +
                           ErrnoReason(error) + "): a power cut may still bring back the state before");
  }
}

}  // namespace vireo::serials
