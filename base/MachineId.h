#pragma once

// The identity of this computer beside its host name: PCs cloned from one
// image keep the image's host name (until someone renames them), while each
// system makes its own machine id on its first start. One file per system
// (LinuxMachineId.cpp, WindowsMachineId.cpp).
//   Linux: /etc/machine-id (else /var/lib/dbus/machine-id), 32 hex digits
//   Windows: MachineGuid of HKLM\SOFTWARE\Microsoft\Cryptography, a GUID

#include <string>
#include <string_view>

namespace vireo {

// This computer's machine id; empty when the system keeps none (or one that
// is no id: empty, longer than kMaxMachineIdSize, or holding anything but
// letters, digits, "-", "{" and "}").
std::string MachineId();

inline constexpr std::size_t kMaxMachineIdSize = 64;

// `text` (a file's content, a registry value) as a machine id: its first
// line without the blanks around it; empty when that is no id (see above).
std::string MachineIdOfText(std::string_view text);

}  // namespace vireo
