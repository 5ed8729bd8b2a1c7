// The platform part of a production station's triggers (station/BoardTrigger.h)
// on Linux: whether a port is there.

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

}  // namespace vireo::station
