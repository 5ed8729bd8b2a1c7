// The machine id on Linux: /etc/machine-id, which systemd makes at the first
// boot (an image meant for cloning ships it empty), else the older D-Bus copy.

#include <fstream>
#include <iterator>

#include "base/MachineId.h"

namespace vireo {

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text;
    text.resize(256);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (std::string id = MachineIdOfText(text); !id.empty()) return id;
  }
  return {};
}

}  // namespace vireo
