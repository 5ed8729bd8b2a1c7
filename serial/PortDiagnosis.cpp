/*
 * Turns a failed port, or one that opened and stayed silent, into lines of text for the user,
 * working only from the SerialError and the PortFacts it is given. ExplainPortFailure fills one
 * vector in a fixed order: the friendly name, the known holders, then the Windows or the Linux
 * rules. The Linux rules are separate checks, so one failure can collect several hints.
 * Independently of this, SlowAdapterWatch gathers answer delays per port under its mutex and
 * releases a median at most once a port, which SlowAnswerHint puts into words.
 */
#include "serial/PortDiagnosis.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace vireo {

namespace {

// USB serial chips that brltty's udev rule claims for braille displays that
// carry them: the adapter is taken from its serial driver and its tty goes.
const std::pair<const char*, const char*> kBrlttyChips[] = {
    {"1a86:7523", "CH340"},
    {"10c4:ea60", "CP210x"},
};

// The table is in lower case and the comparison is exact, so a copy of the id is lowered first:
// "1A86:7523" gives "CH340". An empty or unlisted id gives null.
const char* BrlttyChip(const std::string& usbId) {
  std::string id = usbId;
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [chipId, chip] : kBrlttyChips) {
    if (id == chipId) return chip;
  }
  return nullptr;
}

// The first exact, case-sensitive match. The pointer leads into facts.Processes and lasts only as
// long as that vector is unchanged.
const ProcessInfo* FindProcess(const PortFacts& facts, const std::string& name) {
  for (const ProcessInfo& process : facts.Processes) {
    if (process.Name == name) return &process;
  }
  return nullptr;
}

// Two matches give "PID 812, 901"; no match gives an empty text, so callers check FindProcess
// first.
std::string Pids(const PortFacts& facts, const std::string& name) {
  std::string text;
  for (const ProcessInfo& process : facts.Processes) {
    if (process.Name != name) continue;
    text += (text.empty() ? "PID " : ", ") + std::to_string(process.Pid);
  }
  return text;
}

// udev's (and ModemManager's) reading of a boolean property.
bool PropertyIsTrue(const std::map<std::string, std::string>& properties, const std::string& key) {
  const auto it = properties.find(key);
  // A property that is not set counts as false, just like one set to "0".
  if (it == properties.end()) return false;
  std::string value = it->second;
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "true";
}

// For "/dev/ttyUSB0" the last slash is at 4, so the text from 5 on is "ttyUSB0".
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "crw-rw---- root:dialout"
std::string ModeAndOwners(const NodeAccess& access) {
  std::string mode = "c";
  const char* letters = "rwx";
  // Walks the nine permission bits from the owner's read bit down; (8 - bit) % 3 picks the letter.
  // 0660 has bits 8, 7, 5 and 4 set and gives "rw-rw----".
  for (int bit = 8; bit >= 0; --bit) mode += (access.Mode >> bit) & 1u ? letters[(8 - bit) % 3] : '-';
  return mode + " " + access.Owner + ":" + access.Group;
}

// The udev rule's match for the port: its USB adapter, or its kernel name.
std::string UdevMatch(const PortFacts& facts) {
  const std::size_t colon = facts.UsbId.find(':');
  if (colon != std::string::npos) {
    // Matching by vendor and product id covers every adapter with that pair, whichever tty name it
    // gets.
    return "ATTRS{idVendor}==\"" + facts.UsbId.substr(0, colon) + "\", ATTRS{idProduct}==\"" +
           facts.UsbId.substr(colon + 1) + "\"";
  }
  return "KERNEL==\"" + BaseName(facts.Device) + "\"";
}

// The cases build on each other: first whether the mode lets the group in, then whether this
// process has the group, then whether the user is listed in it. Reordering them would give advice
// that does not help.
std::string AccessHint(const PortFacts& facts, const std::string& device) {
  const NodeAccess& access = facts.Access;
  const std::string user = facts.UserName.empty() ? "$USER" : facts.UserName;
  const std::string node = device + " (" + ModeAndOwners(access) + ")";
  // The group needs both read and write: 0640 leaves 0040 here and fails the test.
  const bool groupMayOpen = (access.Mode & 0060u) == 0060u;
  if (!groupMayOpen) {
    return "hint: " + node + " is open to its owner only; a udev rule can give it to a group: " + UdevMatch(facts) +
           ", GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/99-vireo-boot.rules";
  }
  const std::string group = "'" + access.Group + "'";
  if (access.CallerHasGroup) {
    return "hint: " + node + " is open to group " + group +
           ", which this program has: the refusal comes from elsewhere (an ACL, AppArmor, SELinux, a container's "
           "device rules)";
  }
  // A process gets its groups at login, so a later entry in the group database does not reach a
  // session already running.
  if (access.UserListedInGroup) {
    return "hint: " + node + " is open to group " + group + "; " + user +
           " is in it, but this session began before: log in again (or start a shell with it: newgrp " +
           access.Group + ")";
  }
  return "hint: " + node + " is open to group " + group + ", and " + user + " is not in it: sudo usermod -aG " +
         access.Group + " " + user + ", then log in again";
}

void ExplainLinux(const SerialError& error, const PortFacts& facts, const std::string& device,
                  std::vector<std::string>& lines) {
  const bool nothingAnswered = !error.Failed();
  const bool busy = error.Kind == SerialFailure::Busy;

  // Said only when no holder was found and some process kept its files closed to us; a known
  // holder has already been named by ExplainPortFailure.
  if (busy && ProcessesHolding(facts).empty() &&
      std::any_of(facts.Processes.begin(), facts.Processes.end(), [](const ProcessInfo& p) { return !p.FilesReadable; })) {
    lines.push_back("vireo-boot: " + device +
                    " is held by a process this user may not look into (another user's, or the system's); "
                    "sudo fuser -v " + device + " names it");
  }

  // Access.Known must be checked: without it Mode is still 0, and AccessHint would report a node
  // open to its owner only.
  if (error.Kind == SerialFailure::AccessDenied && facts.Access.Known) {
    lines.push_back(AccessHint(facts, device));
  } else if (const std::string hint = error.Hint(); !hint.empty()) {
    lines.push_back("hint: " + hint);
  }

  // An empty property map means that udev does not know the device, so a missing
  // ID_MM_DEVICE_IGNORE would prove nothing.
  if ((busy || nothingAnswered) && !facts.UdevProperties.empty() &&
      !PropertyIsTrue(facts.UdevProperties, "ID_MM_DEVICE_IGNORE") && FindProcess(facts, "ModemManager") != nullptr) {
    lines.push_back("hint: ModemManager (" + Pids(facts, "ModemManager") + ") is running and " + device +
                    " is not excluded from it (udev property ID_MM_DEVICE_IGNORE is not set): it may open the port "
                    "to look for a modem and take the device's answers. Exclude the port with this line in "
                    "/etc/udev/rules.d/99-vireo-boot.rules, then run sudo udevadm control --reload-rules && "
                    "sudo udevadm trigger:");
    lines.push_back("  " + UdevMatch(facts) + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
  }

  if (FindProcess(facts, "brltty") != nullptr) {
    const char* chip = BrlttyChip(facts.UsbId);
    std::string usbId = facts.UsbId;
    std::string whose = "this port's adapter is one";
    // Other plugged-in adapters count only when the device is missing; for any other failure the
    // port's own chip decides.
    if (chip == nullptr && error.Kind == SerialFailure::NoSuchDevice) {
      // brltty takes the adapter from its serial driver: the tty is gone, and
      // only the USB device is left to show it.
      for (const std::string& present : facts.PresentUsbIds) {
        if ((chip = BrlttyChip(present)) != nullptr) {
          // Keeps the id in step with the chip just found, since the hint prints both.
          usbId = present;
          whose = "one is plugged in";
          break;
        }
      }
    }
    if (chip != nullptr) {
      lines.push_back("hint: brltty (" + Pids(facts, "brltty") + ") is running, and it takes USB serial adapters with the " +
                      chip + " chip (" + usbId + ") for braille displays, so that their port goes away or stops " +
                      "answering; " + whose + ". Unless a braille display is used here, remove brltty (sudo apt " +
                      "remove brltty) or disable its udev rule (sudo systemctl mask brltty-udev.service, or comment " +
                      "out the chip's line in /usr/lib/udev/rules.d/85-brltty.rules), then plug the adapter in again");
    }
  }
}

void ExplainWindows(const SerialError& error, const PortFacts& facts, std::vector<std::string>& lines) {
  if (error.Kind == SerialFailure::Busy) {
    // ListProcesses yields nothing on Windows, so no PID can be offered here.
    lines.push_back("vireo-boot: " + facts.Port +
                    " is held by another program (Windows refused to open it with \"access denied\" and does not say "
                    "which program has it)");
  }
  if (const std::string hint = error.Hint(); !hint.empty()) lines.push_back("hint: " + hint);
}

}  // namespace

// Compares device numbers, not paths, so a holder that opened the node through a symlink is found
// too. The pointers lead into `facts`, which must outlive them.
std::vector<const ProcessInfo*> ProcessesHolding(const PortFacts& facts) {
  std::vector<const ProcessInfo*> holders;
  // An empty result means that no holder is known, not that the device is free.
  if (!facts.DeviceNumber) return holders;
  for (const ProcessInfo& process : facts.Processes) {
    if (std::find(process.Devices.begin(), process.Devices.end(), *facts.DeviceNumber) != process.Devices.end()) {
      holders.push_back(&process);
    }
  }
  return holders;
}

std::vector<std::string> ExplainPortFailure(const SerialError& error, const PortFacts& facts) {
  std::vector<std::string> lines;
  const std::string device = facts.Device.empty() ? facts.Port : facts.Device;
  if (!facts.FriendlyName.empty()) lines.push_back("vireo-boot: " + facts.Port + " is \"" + facts.FriendlyName + "\"");

  const std::vector<const ProcessInfo*> holders = ProcessesHolding(facts);
  if (!holders.empty()) {
    std::string line = "vireo-boot: " + device + " is held by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      line += (i > 0 ? ", PID " : "PID ") + std::to_string(holders[i]->Pid) + " (" + holders[i]->Name + ")";
    }
    lines.push_back(line);
  }

  if (facts.System == PortSystem::Windows) {
    ExplainWindows(error, facts, lines);
  } else {
    ExplainLinux(error, facts, device, lines);
  }
  return lines;
}

std::optional<std::uint32_t> SlowAdapterWatch::Note(const std::string& port, const AnswerDelays& boardAnswersWithoutWork,
                                                     const AnswerDelays& boardAnswers) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The first call for a port creates its entry, with no answers and no hint given.
  PortAnswers& seen = ports_[port];
  seen.WithoutWork.Add(boardAnswersWithoutWork);
  seen.All.Add(boardAnswers);
  if (seen.Hinted) return std::nullopt;
  const std::optional<std::uint32_t> median = seen.WithoutWork.MedianUs();
  const std::optional<std::uint32_t> medianOfAll = seen.All.MedianUs();
  // Both medians must exceed the limit; exactly 8000 is not slow. With 15000 without work but 3000
  // over all answers, no hint is given, and Hinted stays false so that later boards can still
  // bring one.
  if (!median || *median <= kSlowAnswerUs || !medianOfAll || *medianOfAll <= kSlowAnswerUs) return std::nullopt;
  seen.Hinted = true;
  return median;
}

std::string SlowAnswerHint(PortSystem system, const std::string& device, std::uint32_t medianUs) {
  if (medianUs <= kSlowAnswerUs) return {};
  char late[32];
  // 15600 becomes "15.6"; even the largest 32-bit value fits the buffer.
  std::snprintf(late, sizeof late, "%.1f", medianUs / 1000.0);
  std::string hint = "hint: the answers on " + device + " came " + late +
                     " ms after their line time (median): the USB serial adapter likely holds them until its "
                     "latency timer runs out (16 ms on many adapters), and a confirmed upgrade then runs at about half "
                     "speed. Set the timer to 1 ms: ";
  if (system == PortSystem::Windows) {
    return hint + "the Device Manager, the port's Properties, Port Settings, Advanced..., Latency Timer (msec): 1";
  }
  const std::string name = BaseName(device);
  // rfind from position 0 is a prefix test. "ttyUSB0" gets a command ready to run, while "ttyACM0"
  // gets the general form with ttyUSBn.
  if (name.rfind("ttyUSB", 0) == 0) {
    return hint + "echo 1 | sudo tee /sys/bus/usb-serial/devices/" + name + "/latency_timer";
  }
  return hint + "for an adapter on /dev/ttyUSBn, echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSBn/latency_timer";
}

}  // namespace vireo
