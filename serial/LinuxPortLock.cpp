// The port lock on Linux: flock on a lock file named after the device number
// and the device's incarnation, which names that device while it lives and
// no later device that the kernel gives the same number.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "serial/PortLock.h"
#include "serial/PortNames.h"
#include "serial/SerialError.h"

namespace vireo {

namespace {

constexpr const char* kLockFolder = "/tmp";
constexpr long kDevptsMagic = 0x1cd1;  // statfs' f_type of a devpts file system

// The character device that a port's name opens, as one run sees it now.
struct Device {
  dev_t Number = 0;
  // What tells this device from an earlier or later one with the same
  // number: the same for every name of it while it lives, another once it is
  // made again (a pty opened anew, an adapter plugged in again).
  std::string Incarnation;
  // A pty's node: its change time, the one thing that tells it from an
  // earlier pty of the same number (devpts gives every pty of a number the
  // same inode); -1 for other devices.
  std::int64_t PtyCreated = -1;
};

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// The device that `portName` opens, through any links; false when there is none.
//
// A device the kernel registers (a ttyUSB, ttyACM or ttyS) has a folder in
// sysfs, /sys/dev/char/MAJOR:MINOR, made when the device is registered and
// removed when it goes: its inode is the device's while it lives, whichever
// /dev node or link names it, and a device registered again gets another. A
// pty has none: its node in /dev/pts is made when the pty is opened and
// removed when it is closed, with the same inode for the same number each
// time, so the node's change time (set when it is made) tells them apart. Any
// other node (a device without sysfs) is told by its file system and inode.
bool DeviceOf(const std::string& portName, Device& device) {
  const std::string path = DevicePathForPortName(portName);
  struct stat node {};
  if (path.empty() || ::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return false;
  device.Number = node.st_rdev;
  const std::string sys =
      "/sys/dev/char/" + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
  struct stat folder {};
  struct statfs fs {};
  if (::stat(sys.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
    device.Incarnation = "sys" + std::to_string(folder.st_ino);
  } else if (::statfs(path.c_str(), &fs) == 0 && fs.f_type == kDevptsMagic) {
    device.PtyCreated = Nanoseconds(node.st_ctim);
    device.Incarnation = "pts" + std::to_string(node.st_dev) + "-" + std::to_string(device.PtyCreated);
  } else {
    device.Incarnation = "node" + std::to_string(node.st_dev) + "-" + std::to_string(node.st_ino);
  }
  return true;
}

std::string LockPathOf(const Device& device) {
  return std::string(kLockFolder) + "/vireo-boot-port-" + std::to_string(major(device.Number)) + "-" +
         std::to_string(minor(device.Number)) + "-" + device.Incarnation + ".lock";
}

// A pty's change time comes from the kernel's coarse clock, which moves once
// a tick (a few milliseconds): a pty closed and another of its number opened
// within the same tick would have the same time. Once the lock of a pty is
// taken, the clock is let move past the pty's time, so that every later pty
// of that number, made after this one has gone, has a later time and a lock
// of its own. At most a tick when the pty is brand new, nothing otherwise;
// bounded, should the clock be set back meanwhile.
void LetThePtysTickPass(std::int64_t created) {
  for (int i = 0; i < 100; ++i) {
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || Nanoseconds(now) > created) return;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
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

// True when `fd` is the file at `path` now (not one removed and made again).
bool IsTheFileAt(int fd, const std::string& path) {
  struct stat locked {};
  struct stat atPath {};
  return ::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 && locked.st_dev == atPath.st_dev &&
         locked.st_ino == atPath.st_ino;
}

// The holder's record: its process id, the port and device it took the lock for.
void WriteRecord(int fd, const std::string& portName, const Device& device) {
  const std::string record = "pid " + std::to_string(::getpid()) + "\nport " + portName + "\ndevice " +
                             std::to_string(major(device.Number)) + ":" + std::to_string(minor(device.Number)) +
                             " " + device.Incarnation + "\n";
  if (::ftruncate(fd, 0) != 0) return;  // a file we may only read: no record, the lock holds all the same
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, record.data(), record.size(), 0);
}

// The holder's process id from its record; 0 when there is none yet (the
// holder has only just locked the file) or it cannot be read.
long HolderPid(int fd) {
  char text[256] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 4 || std::string_view(text, 4) != "pid ") return 0;
  long pid = 0;
  for (ssize_t i = 4; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (text[i] - '0');
  return pid;
}

}  // namespace

struct PortLock::Holding {
  int Fd = -1;
  std::string Path;
  ~Holding() {
    if (Fd < 0) return;
    // Removed while still locked, so no lock file is left behind for every
    // pty that ever was; a run that opened it a moment before finds, once it
    // has it locked, that it is no longer the file at the path, and goes on
    // to the one there.
    if (IsTheFileAt(Fd, Path)) ::unlink(Path.c_str());
    ::close(Fd);
  }
};

PortLock::PortLock() = default;
PortLock::~PortLock() = default;
PortLock::PortLock(PortLock&&) noexcept = default;
PortLock& PortLock::operator=(PortLock&&) noexcept = default;

std::string PortDeviceKey(const std::string& portName) {
  Device device;
  if (!DeviceOf(portName, device)) return {};
  return std::to_string(major(device.Number)) + ":" + std::to_string(minor(device.Number)) + " " +
         device.Incarnation;
}

std::string PortLockName(const std::string& portName) {
  Device device;
  return DeviceOf(portName, device) ? LockPathOf(device) : std::string();
}

bool PortLock::Take(const std::string& portName) {
  Release();
  why_.clear();
  std::string path;
  for (int tries = 0; tries < 5; ++tries) {
    Device device;
    if (!DeviceOf(portName, device)) return true;
    path = LockPathOf(device);
    auto held = std::make_unique<Holding>();
    held->Fd = OpenLockFile(path, why_);
    if (held->Fd < 0) return false;
    if (::flock(held->Fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      const int fd = held->Fd;
      held->Fd = -1;  // not ours to remove
      const long pid = code == EWOULDBLOCK ? HolderPid(fd) : 0;
      ::close(fd);
      why_ = code != EWOULDBLOCK ? "refused: its lock file " + path + " cannot be locked: " + ErrnoText(code)
             : pid > 0           ? "held by another Vireo Boot Loader run: PID " + std::to_string(pid) + " (" + path + ")"
                                 : "held by another Vireo Boot Loader run (" + path + ")";
      return false;
    }
    // A lock file removed and made again by someone else between our open
    // and our flock (a holder letting go removes its file) would leave two
    // runs each locking a file of its own: the file locked must still be
    // the one at the path.
    held->Path = path;
    if (!IsTheFileAt(held->Fd, path)) {
      ::close(held->Fd);
      held->Fd = -1;
      continue;
    }
    WriteRecord(held->Fd, portName, device);
    if (device.PtyCreated >= 0) LetThePtysTickPass(device.PtyCreated);
    // The name was moved to another device meanwhile (a link changed, the
    // device made again): that one's lock, then.
    Device now;
    if (DeviceOf(portName, now) && now.Number == device.Number && now.Incarnation == device.Incarnation) {
      held_ = std::move(held);
      return true;
    }
  }
  why_ = "refused: its lock file " + path + " keeps being replaced";
  return false;
}

void PortLock::Release() { held_.reset(); }

}  // namespace vireo
