// Whole-file writes on Linux: O_EXCL temporary files, fsync, rename, and the
// folder's fsync; folders swapped with renameat2(RENAME_EXCHANGE).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/FileWrites.h"

namespace vireo {

namespace {


// "name.partial-PID-N", beside `name`; N counts up on every call.
std::string NameBeside(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return name + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string FolderToSync(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// Flushes a folder's entries (a rename, a new file) to disk. A file system
// that cannot flush folders (EINVAL) keeps them as it keeps them.
int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) error = errno;
  ::close(fd);
  return error;
}

// Writes every byte to `fd`, flushes it to disk and closes it; 0 or errno.
int WriteSyncClose(int fd, std::span<const std::uint8_t> bytes) {
  int error = 0;
  std::size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A failed close can be the first word of a failed write (NFS, quotas).
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

int CreateExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace


void SaveWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string temporary;
  int fd = -1;
  // Another writer may hold a name of this pattern: take the next one.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = NameBeside(path);
    fd = CreateExclusive(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw Exception("Cannot create file " + path + " (" + ErrnoReason(errno) + ")");

  if (const int error = WriteSyncClose(fd, bytes); error != 0) {
    ::unlink(temporary.c_str());
    throw Exception("Cannot write file " + path + " (" + ErrnoReason(error) + ")");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw Exception("Cannot write file " + path + " (" + ErrnoReason(error) + ")");
  }
  if (const int error = SyncFolder(FolderToSync(path)); error != 0) {
    throw EFolderSyncError("Wrote file " + path + ", but cannot flush its folder to disk (" + ErrnoReason(error) +
                           "): a power cut may bring back the file it replaced");
  }
}

std::string MakeFolderBeside(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = NameBeside(target);
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) throw Exception("Cannot create folder " + folder + " (" + ErrnoReason(errno) + ")");
  }
  throw Exception("Cannot create a folder beside " + target + " (every name is taken)");
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = CreateExclusive(path);
  if (fd < 0) throw Exception("Cannot create file " + path + " (" + ErrnoReason(errno) + ")");
  if (const int error = WriteSyncClose(fd, bytes); error != 0) {
    throw Exception("Cannot write file " + path + " (" + ErrnoReason(error) + ")");
  }
}

std::string PutFolderInPlace(const std::string& fresh, const std::string& target) {
  if (const int error = SyncFolder(fresh); error != 0) {
    throw Exception("Cannot flush folder " + fresh + " to disk (" + ErrnoReason(error) + ")");
  }
  std::string old;
  if (::rename(fresh.c_str(), target.c_str()) == 0) {
    // There was no target, or an empty folder that the rename replaced.
  } else if (errno != EEXIST && errno != ENOTEMPTY) {
    throw Exception("Cannot put folder " + target + " in place (" + ErrnoReason(errno) + ")");
  } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    old = fresh;  // the old folder now has the name the new one had
  } else if (errno != EINVAL && errno != ENOSYS) {
    throw Exception("Cannot put folder " + target + " in place (" + ErrnoReason(errno) + ")");
  } else {
    // A file system without the exchange: the old folder aside, the new in.
    old = NameBeside(target);
    if (::rename(target.c_str(), old.c_str()) != 0) {
      throw Exception("Cannot move folder " + target + " aside (" + ErrnoReason(errno) + ")");
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::rename(old.c_str(), target.c_str());
      throw Exception("Cannot put folder " + target + " in place (" + ErrnoReason(error) + ")");
    }
  }
  if (const int error = SyncFolder(FolderToSync(target)); error != 0) {
    if (!old.empty()) RemoveFolderTree(old);
    throw EFolderSyncError("Wrote folder " + target + ", but cannot flush its folder to disk (" + ErrnoReason(error) +
                           "): a power cut may bring back the folder it replaced");
  }
  return old;
}

void RemoveFolderTree(const std::string& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace vireo
