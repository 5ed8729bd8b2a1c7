// The platform part of a production station's triggers (station/BoardTrigger.h)
// on Windows: whether a COM port is registered now.

#include <algorithm>
#include <string>
#include <vector>

#include "serial/PortDiscovery.h"
#include "station/BoardTrigger.h"

namespace vireo::station {

bool PortPresent(const std::string& name) {
  std::vector<std::string> names;
  ListPorts(names);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A COM port's appearances cannot be told apart here: only its
// disappearing tells that a board has left.
std::string PortIdentity(const std::string&) { return {}; }

}  // namespace vireo::station
