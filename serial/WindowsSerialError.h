#pragma once

// Windows only: the reason for a failed serial call.

#include <string>

#include "serial/SerialError.h"

namespace vireo {

// The failure that `code` (GetLastError) from `operation` ("CreateFile",
// "ReadFile", "ClearCommError", ...) on `device` means, with the system's
// text in UTF-8. ERROR_ACCESS_DENIED is a port that another program holds
// only when CreateFile gives it; from a call on an open port it is a device
// that went away (a USB adapter pulled out).
SerialError WindowsSerialError(std::string operation, std::string device, unsigned long code);

}  // namespace vireo
