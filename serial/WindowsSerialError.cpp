// The failures of a serial port on Windows: what GetLastError's code means
// for the user, the system's text for it, and what the user can do about it
// (COM names only, and the programs and tools of that system).

#include "serial/WindowsSerialError.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

#include "base/WindowsText.h"

namespace vireo {

namespace {

// `opening`: the failing call was CreateFile.
SerialFailure KindOfError(DWORD code, bool opening) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
      return SerialFailure::NoSuchDevice;
    // The port is opened without sharing: a second open is refused with
    // "access denied", so that is what another program holding it looks like.
    // From any call on a port already open it means something else: USB
    // serial drivers fail ReadFile, WriteFile and ClearCommError with it once
    // the adapter has been pulled out.
    case ERROR_ACCESS_DENIED:
      return opening ? SerialFailure::Busy : SerialFailure::Disconnected;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialFailure::Busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return SerialFailure::NotATerminal;
    case ERROR_INVALID_PARAMETER:
      return SerialFailure::UnsupportedSetting;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
      return SerialFailure::Disconnected;
    default:
      return SerialFailure::Other;
  }
}

}  // namespace

SerialError WindowsSerialError(std::string operation, std::string device, unsigned long code) {
  const bool opening = operation == "CreateFile";
  return SerialError{KindOfError(code, opening), std::move(operation), std::move(device), static_cast<int>(code),
                     SystemErrorText(code)};
}

std::string SerialHint(SerialFailure kind) {
  switch (kind) {
    case SerialFailure::InvalidName:
      return "a port name is COM and its number (COM3, COM12)";
    case SerialFailure::NoSuchDevice:
      return "'vireo-boot ports' lists the serial ports of this machine (the Device Manager shows them under Ports)";
    case SerialFailure::AccessDenied:
      return "Windows refuses the port to this user; ask the administrator";
    case SerialFailure::Busy:
      return "another program holds the port (a terminal program, the manufacturer's tool, a second vireo-boot); close it";
    case SerialFailure::NotATerminal:
      return "the device is not a serial port";
    case SerialFailure::UnsupportedSetting:
      return "the driver refuses this line setting; try another speed";
    case SerialFailure::Disconnected:
      return "the device went away: check the cable and the USB adapter";
    case SerialFailure::None:
    case SerialFailure::Other:
      break;
  }
  return {};
}

}  // namespace vireo
