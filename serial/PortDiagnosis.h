#pragma once

// Why a port failed, as far as the system can tell: who else has the device
// open, a modem manager or a braille-display daemon that takes serial
// adapters, the group that may open the device node, the port's name in the
// Device Manager, an adapter that answers late. The rules are pure functions
// of a table of facts (PortFacts), so that every case can be tested with a
// table; the facts are gathered per system (LinuxPortFacts.cpp: /proc, udev,
// stat; WindowsPortFacts.cpp: SetupAPI).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/AnswerDelays.h"
#include "serial/SerialError.h"

namespace vireo {

enum class PortSystem { Linux, Windows };

// One running process and the character devices it holds open.
struct ProcessInfo {
  int Pid = 0;
  std::string Name;                    // /proc/PID/comm: "ModemManager"
  std::vector<std::uint64_t> Devices;  // device numbers (st_rdev) of the character devices it has open
  // Its open files could be read; false for another user's process, whose
  // devices are then unknown (Devices is empty).
  bool FilesReadable = true;
};

// Who may open the device node.
struct NodeAccess {
  bool Known = false;
  std::string Group;       // the group owning the node ("dialout", "uucp"), or its number when it has no name
  std::string Owner;       // the user owning the node ("root")
  unsigned Mode = 0;       // permission bits (0660)
  bool CallerHasGroup = false;    // this process runs with that group
  bool UserListedInGroup = false; // the group database lists the user: a new login would have the group
};

struct PortFacts {
  PortSystem System = PortSystem::Linux;
  std::string Port;    // the name as given: "COM100", "/dev/ttyUSB0"
  std::string Device;  // what it opens: "/dev/ttyUSB0" (Linux), "COM7" (Windows); may be empty
  std::optional<std::uint64_t> DeviceNumber;  // the node's st_rdev, when it exists
  // The device's udev properties (its database entry and uevent); empty when
  // udev does not know the device (a pseudo-terminal, no node).
  std::map<std::string, std::string> UdevProperties;
  std::string UsbId;                       // "1a86:7523" of the port's USB adapter; empty when none
  std::vector<std::string> PresentUsbIds;  // every USB device of the system ("vvvv:pppp")
  std::vector<ProcessInfo> Processes;      // every running process but this one
  NodeAccess Access;
  std::string UserName;      // the user this program runs as
  std::string FriendlyName;  // Windows: the Device Manager's name, "USB-SERIAL CH340 (COM7)"
};

// The lines that explain a failed port, for stderr, each a whole line
// without its newline: "vireo-boot: /dev/ttyUSB0 is held by PID 812
// (ModemManager)", "hint: ...". `error` is the port's last failure; Kind None
// when the port opened but nothing answered. Includes the system's general
// hint for the failure (SerialError::Hint) unless a finer one replaces it.
std::vector<std::string> ExplainPortFailure(const SerialError& error, const PortFacts& facts);

// The processes that hold the device open (FilesReadable ones only).
std::vector<const ProcessInfo*> ProcessesHolding(const PortFacts& facts);

// How late an adapter's answers may come beyond their line time before the
// run is worth a hint: many USB serial adapters hold received bytes up to
// their 16 ms latency timer, which halves a confirmed upgrade's speed.
constexpr std::uint32_t kSlowAnswerUs = 8000;

// The slow-adapter hint's judge over a run, or a station's shift: the
// answers that hold no work of the device (the version answer, one a board)
// of every board on a port, and at most one hint a port. A device that takes
// long to store a page is no slow adapter, so page answers are not given to
// it. May be called from the ports' threads at once.
class SlowAdapterWatch {
 public:
  // Adds one board's answers on `port`: those that hold no work of the
  // device, and all of them. The median of the first over the port's boards
  // so far when it is above kSlowAnswerUs, the median of all of them is too,
  // and the port got no hint yet (the hint is then taken as given); nothing
  // otherwise. A slow adapter holds every answer; a busy computer late to
  // read one answer, or a device slow to store its pages, makes only some
  // of them slow.
  std::optional<std::uint32_t> Note(const std::string& port, const AnswerDelays& boardAnswersWithoutWork,
                                    const AnswerDelays& boardAnswers);

 private:
  struct PortAnswers {
    AnswerDelays WithoutWork;
    AnswerDelays All;
    bool Hinted = false;
  };
  std::mutex mutex_;
  std::map<std::string, PortAnswers> ports_;
};

// The hint for a run whose answers came `medianUs` (median) beyond their line
// time, with the fix for the system; an empty text when that is not slow.
std::string SlowAnswerHint(PortSystem system, const std::string& device, std::uint32_t medianUs);

// What the port's name alone tells (the system, the device it opens): no
// process list, no udev, nothing slow (LinuxPortFacts.cpp,
// WindowsPortFacts.cpp).
PortFacts NamedPortFacts(const std::string& portName);

// The facts of port `portName` on this system (LinuxPortFacts.cpp,
// WindowsPortFacts.cpp). Never throws; a fact that cannot be read stays empty.
PortFacts GatherPortFacts(const std::string& portName);

// The running processes (but this one) with the character devices each holds
// open, read from /proc on Linux; none on Windows.
std::vector<ProcessInfo> ListProcesses();

}  // namespace vireo
