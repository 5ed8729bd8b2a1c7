// The facts behind a failed port on Windows: the name the Device Manager
// shows for it. Windows does not tell which program holds a port.

#include "serial/PortDiagnosis.h"
#include "serial/WindowsRegistryPortSource.h"

namespace vireo {

std::vector<ProcessInfo> ListProcesses() { return {}; }

PortFacts NamedPortFacts(const std::string& portName) {
  PortFacts facts;
  facts.System = PortSystem::Windows;
  facts.Port = portName;
  facts.Device = portName;
  return facts;
}

PortFacts GatherPortFacts(const std::string& portName) {
  PortFacts facts;
  facts.System = PortSystem::Windows;
  facts.Port = portName;
  facts.Device = portName;
  try {
    for (const auto& [name, friendly] : PortFriendlyNames()) {
      if (name == portName) facts.FriendlyName = friendly;
    }
  } catch (...) {
    // Out of memory part-way: the port is named without its friendly name.
  }
  return facts;
}

}  // namespace vireo
