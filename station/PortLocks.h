#pragma once

#include <string>
#include <vector>

#include "serial/PortLock.h"

namespace vireo::station {

// The ports of a run on several ports, held for the whole run. Each port's
// run lock (serial/PortLock.h) is taken and kept until the run ends, and the
// port is opened once, exclusively as every command opens it (a port that
// another program holds is refused there), and closed again. Dropping the
// object lets the locks go.
class PortLocks {
 public:
  // Takes port `name`. False when another run or another program holds it,
  // or its lock is refused, with the reason in `why` ("held by another
  // Vireo Boot Loader run (...)", ...). A port that cannot be opened for any other
  // reason (missing, no access) is not refused here: its own run fails as a
  // single port's does.
  bool Take(const std::string& name, std::string& why);
  // The locks taken, one a successful Take in its order (empty for a name
  // that opens no device), handed over: this object then holds none.
  std::vector<PortLock> HandOver() {
    std::vector<PortLock> all;
    all.swap(held_);
    return all;
  }

 private:
  std::vector<PortLock> held_;
};

// Two names of the same port (the same text, or two names that open the same
// device, such as COM100 and /dev/ttyUSB0, or a device and a link to it): the
// first repeated name, or an empty text when every port is given once.
std::string RepeatedPort(const std::vector<std::string>& names);

}  // namespace vireo::station
