#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vireo::cli {

// The ports of a run on several ports, held for the whole run. Each port is
// opened once, exclusively as every command opens it (a port that another
// program holds is refused there), and closed again; and the run takes a lock
// of its own on the port's device, kept until the run ends, so that a second
// vireo-boot cannot take the port in the moment between an upgrade's closing
// it and opening it again at 115200 baud. Dropping the object lets them go.
class PortLocks {
 public:
  PortLocks();
  ~PortLocks();
  PortLocks(const PortLocks&) = delete;
  PortLocks& operator=(const PortLocks&) = delete;

  // Takes port `name`. False when another run or another program holds it,
  // with the reason in `why` ("held by another vireo-boot run", ...). A port
  // that cannot be opened for any other reason (missing, no access) is not
  // refused here: its own run fails as a single port's does.
  bool Take(const std::string& name, std::string& why);

 private:
  struct Held;
  std::vector<std::unique_ptr<Held>> held_;
};

// Two names of the same port (the same text, or two names that open the same
// device, such as COM100 and /dev/ttyUSB0): the first repeated name, or an
// empty text when every port is given once.
std::string RepeatedPort(const std::vector<std::string>& names);

}  // namespace vireo::cli
