#pragma once

#include <string>

namespace vireo {

// Why a serial operation failed, in words the user can act on.
enum class SerialFailure {
  None,
  InvalidName,         // the name is neither COM and a number nor a device path
  NoSuchDevice,        // nothing answers to that name (unplugged, wrong number)
  AccessDenied,        // the user may not open the device
  Busy,                // another program holds the port
  NotATerminal,        // the device is not a serial line
  UnsupportedSetting,  // the driver refuses a line setting (usually the speed)
  Disconnected,        // the device went away while open
  Other,
};

// The operating system's reason for the last failure of a serial port, kept
// for the caller: the log lines say only that the port failed, the command
// line and the window can say why.
struct SerialError {
  SerialFailure Kind = SerialFailure::None;
  std::string Operation;  // the failing call, e.g. "open", "flock", "tcsetattr"
  std::string Device;     // the device path, or the port name when none maps
  int Code = 0;           // errno (Windows: GetLastError), 0 when the failure is not the system's
  std::string Text;       // the system's text for Code, or our own

  bool Failed() const { return Kind != SerialFailure::None; }

  // One line: "open /dev/ttyUSB0: Permission denied".
  std::string Describe() const;

  // What the user can do about it, or an empty text.
  std::string Hint() const;

  // A failure reported by the system through errno.
  static SerialError FromErrno(std::string operation, std::string device, int code);
  // A failure found by our own checks.
  static SerialError Make(SerialFailure kind, std::string operation, std::string device, std::string text);
};

// The C library's text for errno value `code` ("Permission denied"), safe to
// call from several threads at once (the ports of a run each have their own).
std::string ErrnoText(int code);

// What the user of this system can do about a failure of that kind, or an
// empty text: the Linux hints speak of groups, ModemManager and /dev paths,
// the Windows ones of COM ports and the Device Manager. One file per system.
std::string SerialHint(SerialFailure kind);

}  // namespace vireo
