// The platform part of a production station's triggers (station/BoardTrigger.h)
// on Linux: whether a port is there, and which appearance of it.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serial/PortDiscovery.h"
#include "serial/PortNames.h"
#include "station/BoardTrigger.h"

namespace vireo::station {

bool PortPresent(const std::string& name) {
  if (IsDevicePathName(name)) {
    struct stat info {};
    return ::stat(name.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
  }
  std::vector<std::string> names;
  ListPorts(names);
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// Unix98 pseudo-terminals (/dev/pts/N): majors 136 to 143.
bool IsPtyNode(const struct stat& info) { return major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143; }

// Which appearance of a node: its inode, which devtmpfs makes anew each time
// a device appears (and udev makes a link anew). Not its change time, which
// udev moves at every event it handles for a live device (the chmod and
// chown after an add, `udevadm trigger`), and a board seen "again" for that
// would be upgraded twice. A pty is the exception: every pty of a number has
// the same inode, and only the change time of its node tells a new one.
std::string NodeIdentity(const struct stat& info, bool withChangeTime) {
  std::string identity =
      std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_rdev);
  if (withChangeTime) {
    identity += ":" + std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
  }
  return identity;
}

}  // namespace

std::string PortIdentity(const std::string& name) {
  // A name the port list knows (ttyUSB0) is a node in /dev.
  const std::string path = IsDevicePathName(name) ? name : "/dev/" + name;
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return {};
  std::string identity = NodeIdentity(node, IsPtyNode(node));
  // A link (/dev/serial/by-id/..., a fixture's own name) is made again by
  // udev with each appearance, even where the node it names is not.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) identity += "/" + NodeIdentity(link, false);
  return identity;
}

}  // namespace vireo::station
