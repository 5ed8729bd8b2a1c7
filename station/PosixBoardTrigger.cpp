// The platform part of a production station's triggers (station/BoardTrigger.h)
// on Linux: whether a port is there, and which appearance of it.

#include <sys/stat.h>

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

std::string NodeIdentity(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_rdev) + ":" +
         std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
}

}  // namespace

std::string PortIdentity(const std::string& name) {
  // A name the port list knows (ttyUSB0) is a node in /dev.
  const std::string path = IsDevicePathName(name) ? name : "/dev/" + name;
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return {};
  std::string identity = NodeIdentity(node);
  // A link (/dev/serial/by-id/..., a fixture's own name) is made again by
  // udev with each appearance, even where the node it names is not.
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) identity += "/" + NodeIdentity(link);
  return identity;
}

}  // namespace vireo::station
