// The port lock on Linux: flock on a lock file named after the device number.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "serial/PortLock.h"
#include "serial/PortNames.h"
#include "serial/SerialError.h"

namespace vireo {

namespace {

constexpr const char* kLockFolder = "/tmp";

// The device number of the character device that `portName` opens, through
// any links; false when there is none.
bool DeviceNumberOf(const std::string& portName, dev_t& number) {
  const std::string path = DevicePathForPortName(portName);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  number = st.st_rdev;
  return true;
}

// Opens the lock file without following a link and without waiting on it
// (a FIFO planted there would block an ordinary open); creates it readable
// and writable by everyone, whatever the umask, so that the next run of any
// user can lock it too. -1 with the reason in `why`.
int OpenLockFile(const std::string& path, std::string& why) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  int code = 0;
  for (int tries = 0; tries < 5 && fd < 0; ++tries) {
    fd = ::open(path.c_str(), O_RDWR | kFlags);
    // A file of another user without write access for us: flock works on
    // a descriptor opened for reading as well.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // another run made it a moment ago
      if (fd >= 0 && ::fchmod(fd, 0666) != 0) {
        code = errno;
        ::close(fd);
        ::unlink(path.c_str());
        why = "refused: its lock file " + path + " cannot be made usable by every user: " + ErrnoText(code);
        return -1;
      }
    }
    if (fd < 0) break;
  }
  if (fd < 0) {
    code = errno;
    why = code == ELOOP ? "refused: its lock file " + path + " is a link (remove it)"
                        : "refused: its lock file " + path + " cannot be opened: " + ErrnoText(code);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "refused: its lock file " + path + " is not a regular file (remove it)";
    return -1;
  }
  return fd;
}

}  // namespace

struct PortLock::Holding {
  int Fd = -1;
  ~Holding() {
    if (Fd >= 0) ::close(Fd);
  }
};

PortLock::PortLock() = default;
PortLock::~PortLock() = default;
PortLock::PortLock(PortLock&&) noexcept = default;
PortLock& PortLock::operator=(PortLock&&) noexcept = default;

std::string PortDeviceKey(const std::string& portName) {
  dev_t number = 0;
  if (!DeviceNumberOf(portName, number)) return {};
  return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

std::string PortLockName(const std::string& portName) {
  dev_t number = 0;
  if (!DeviceNumberOf(portName, number)) return {};
  return std::string(kLockFolder) + "/vireo-boot-port-" + std::to_string(major(number)) + "-" +
         std::to_string(minor(number)) + ".lock";
}

bool PortLock::Take(const std::string& portName) {
  Release();
  why_.clear();
  const std::string path = PortLockName(portName);
  if (path.empty()) return true;
  // A lock file removed and made again by someone else between our open and
  // our flock would leave two runs each locking a file of its own: the file
  // locked must still be the one at the path.
  for (int tries = 0; tries < 5; ++tries) {
    auto held = std::make_unique<Holding>();
    held->Fd = OpenLockFile(path, why_);
    if (held->Fd < 0) return false;
    if (::flock(held->Fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      why_ = code == EWOULDBLOCK ? "held by another Vireo Boot Loader run (" + path + ")"
                                 : "refused: its lock file " + path + " cannot be locked: " + ErrnoText(code);
      return false;
    }
    struct stat locked {};
    struct stat atPath {};
    if (::fstat(held->Fd, &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 && locked.st_dev == atPath.st_dev &&
        locked.st_ino == atPath.st_ino) {
      held_ = std::move(held);
      return true;
    }
  }
  why_ = "refused: its lock file " + path + " keeps being replaced";
  return false;
}

void PortLock::Release() { held_.reset(); }

}  // namespace vireo
