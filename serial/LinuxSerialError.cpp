// What a Linux user can do about a failing serial port.

#include "serial/SerialError.h"

namespace vireo {

// Gives one sentence of advice for each kind of failure that has one, and an empty text otherwise,
// so a caller must allow for no hint.
std::string SerialHint(SerialFailure kind) {
  switch (kind) {
    case SerialFailure::InvalidName:
      return "a port name is COM and its number (COM3, COM100) or a device path (/dev/ttyUSB0)";
    case SerialFailure::NoSuchDevice:
      return "'vireo-boot ports' lists the serial ports of this machine";
    case SerialFailure::AccessDenied:
      // Group membership is read at login, so the change does not reach a session already open.
      return "the user must be in the 'dialout' group: sudo usermod -aG dialout $USER, then log in again";
    case SerialFailure::Busy:
      return "another program holds the port (a terminal program, ModemManager, a second vireo-boot); close it";
    case SerialFailure::NotATerminal:
      return "the device is not a serial port";
    case SerialFailure::UnsupportedSetting:
      return "the driver refuses this line setting; try another speed";
    case SerialFailure::Disconnected:
      return "the device went away: check the cable and the USB adapter";
    case SerialFailure::None:
    // Listed by name instead of a default label, so that compilers which check enum switches can
    // point out a new kind.
    case SerialFailure::Other:
      break;
  }
  return {};
}

}  // namespace vireo
