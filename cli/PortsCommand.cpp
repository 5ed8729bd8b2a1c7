/*
 * Adds the subcommand that lists the serial ports, as aligned text or as JSON events. Parsing only
 * stores an action; the ports are looked up when the caller runs it, so the list is as fresh as
 * that moment. An empty list is a success in both forms.
 */
#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/CliHost.h"
#include "cli/JsonEvents.h"
#include "cli/Subcommands.h"
#include "serial/PortDiscovery.h"

namespace vireo::cli {

void AddPortsCommand(CLI::App& app, CommandAction& action) {
  CLI::App* command = app.add_subcommand(
      "ports",
      "List the serial ports of this machine, ordered by number: the port name to give --port, the "
      "device it opens and a description (for USB adapters: product, manufacturer, serial number, "
      "VID:PID). COM1-COM99 are /dev/ttyS0-98, COM100 and up /dev/ttyUSB0 and up, COM200 and up "
      "/dev/ttyACM0 and up, COM300 and up /dev/ttyAMA0 and up; a device path is accepted as a port "
      "name as well. Exit 0, also when there is none.");
  // Shared because the parser sets the flag after this function has returned.
  auto json = std::make_shared<bool>(false);
  AddJsonOption(*command, *json);
  command->callback([&action, json] {
    action = [json] {
      const std::vector<SerialPortInfo> ports = ListPortDetails();
      if (*json) {
        // One event a port, then the end.
        for (const SerialPortInfo& port : ports) {
          Json event = {{"event", "port"}, {"time", 0.0}, {"port", port.Name}, {"device", port.DevicePath},
                        {"description", port.Description}};
          std::cout << JsonLine(event) << "\n";
        }
        // Sent also when no port was found, so that a reader always gets a closing event.
        std::cout << JsonLine(EndEvent(0.0, OutcomeOfExitStatus(kExitOk))) << "\n";
        return int{kExitOk};
      }
      if (ports.empty()) {
        std::cout << "No serial ports found.\n";
        return int{kExitOk};
      }
      std::size_t nameWidth = 0;
      std::size_t pathWidth = 0;
      for (const SerialPortInfo& port : ports) {
        nameWidth = std::max(nameWidth, port.Name.size());
        pathWidth = std::max(pathWidth, port.DevicePath.size());
      }
      for (const SerialPortInfo& port : ports) {
        // With COM3 and COM100 the width is 6, so COM3 is followed by 6 - 4 + 2 = 4 blanks and
        // COM100 by 2.
        std::string line = port.Name + std::string(nameWidth - port.Name.size() + 2, ' ') + port.DevicePath;
        // The path is padded only when a description follows, so no line ends in blanks.
        if (!port.Description.empty()) {
          line += std::string(pathWidth - port.DevicePath.size() + 2, ' ') + port.Description;
        }
        std::cout << line << "\n";
      }
      return int{kExitOk};
    };
  });
}

}  // namespace vireo::cli
