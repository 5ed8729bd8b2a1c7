#include "station/PortLocks.h"

#include <set>

#include "serial/PortDiagnosis.h"
#include "serial/PortNames.h"
#include "serial/Tcomsocket.h"

namespace vireo::station {

std::string RepeatedPort(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // A device that is not there is compared by its path, a name that
    // opens none as it stands.
    std::string device = PortDeviceKey(name);
    if (device.empty()) device = "path:" + DevicePathForPortName(name);
    if (device == "path:") device = "name:" + name;
    if (!seen.insert(device).second) return name;
  }
  return {};
}

bool PortLocks::Take(const std::string& name, std::string& why) {
  PortLock lock;
  if (!lock.Take(name)) {
    why = lock.Why();
    return false;
  }
  TCOMSocket port;
  if (port.SetPortName(name) && !port.Open() && port.LastError().Kind == SerialFailure::Busy) {
    why = "held by another program";
    // Named where this user may see it: "PID 812 (ModemManager)".
    const PortFacts facts = GatherPortFacts(name);
    const std::vector<const ProcessInfo*> holders = ProcessesHolding(facts);
    for (std::size_t i = 0; i < holders.size(); ++i) {
      why += (i == 0 ? ": PID " : ", PID ") + std::to_string(holders[i]->Pid) + " (" + holders[i]->Name + ")";
    }
    why += " (" + port.LastError().Describe() + ")";
    return false;
  }
  port.Close();
  held_.push_back(std::move(lock));
  return true;
}

}  // namespace vireo::station
