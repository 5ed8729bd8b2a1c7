/*
 * Converts the serial library's port records into the window's list entries, keeping their order
 * and reading the texts as UTF-8.
 */
#include "app/qt/UnitVireoBootLoader.h"
#include "serial/PortDiscovery.h"

std::vector<TPortListEntry> PortListOf(const std::vector<vireo::SerialPortInfo>& ports) {
  std::vector<TPortListEntry> list;
  list.reserve(ports.size());
  for (const vireo::SerialPortInfo& port : ports)
    list.push_back({QString::fromStdString(port.Name), QString::fromStdString(port.DevicePath),
                    QString::fromStdString(port.Description)});
  return list;
}

// Asks for the ports anew at each call; nothing is cached.
std::vector<TPortListEntry> ListSystemPorts() { return PortListOf(vireo::ListPortDetails()); }
