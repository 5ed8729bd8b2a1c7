#include "cli/PortLock.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "serial/PortNames.h"
#include "serial/Tcomsocket.h"

namespace vireo::cli {

namespace {

// The device a port name opens, resolved through links (/dev/serial/by-id/..),
// so that two names of one adapter are seen as one; the name itself when it
// maps to no device.
std::string DeviceOf(const std::string& name) {
  const std::string path = DevicePathForPortName(name);
  if (path.empty()) return name;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace

std::string RepeatedPort(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(DeviceOf(name)).second) return name;
  }
  return {};
}

#ifdef _WIN32

// Windows opens a port for one program at a time and keeps no lock files:
// the exclusive open is the whole lock.
struct PortLocks::Held {};

#else

// A lock file beside the other programs' in the temporary folder, one per
// device, locked with flock for as long as the run lasts. The lock goes with
// the process, however it ends; the file stays for the next run.
struct PortLocks::Held {
  int Fd = -1;
  ~Held() {
    if (Fd >= 0) ::close(Fd);
  }
};

namespace {

std::string LockFileOf(const std::string& device) {
  std::string flat;
  for (char c : device) flat += (c == '/' ? '_' : c);
  return "/tmp/vireo-boot-port" + flat + ".lock";
}

}  // namespace

#endif

PortLocks::PortLocks() = default;
PortLocks::~PortLocks() = default;

bool PortLocks::Take(const std::string& name, std::string& why) {
  auto held = std::make_unique<Held>();
#ifndef _WIN32
  const std::string lockFile = LockFileOf(DeviceOf(name));
  // Readable by everyone who may use the port; a file made by another user
  // can still be locked through a read-only descriptor. A link planted in
  // /tmp under that name is not followed: the run then goes without it.
  held->Fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (held->Fd < 0) held->Fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (held->Fd >= 0 && ::flock(held->Fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      why = "held by another vireo-boot run (" + lockFile + ")";
      return false;
    }
  }
#endif
  TCOMSocket port;
  if (port.SetPortName(name) && !port.Open() && port.LastError().Kind == SerialFailure::Busy) {
    why = "held by another program (" + port.LastError().Describe() + ")";
    return false;
  }
  port.Close();
  held_.push_back(std::move(held));
  return true;
}

}  // namespace vireo::cli
