#include "serial/SerialError.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vireo {

namespace {

SerialFailure KindOfErrno(int code) {
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return SerialFailure::NoSuchDevice;
    case EACCES:
    case EPERM:
      return SerialFailure::AccessDenied;
    case EBUSY:
    case EWOULDBLOCK:
      return SerialFailure::Busy;
    case ENOTTY:
      return SerialFailure::NotATerminal;
    case EINVAL:
      return SerialFailure::UnsupportedSetting;
    case EIO:
    case EPIPE:
      return SerialFailure::Disconnected;
    default:
      return SerialFailure::Other;
  }
}

}  // namespace

std::string SerialError::Describe() const {
  if (!Failed()) return {};
  std::string line = Operation;
  if (!Device.empty()) line += (line.empty() ? "" : " ") + Device;
  if (!Text.empty()) line += (line.empty() ? "" : ": ") + Text;
  return line;
}

std::string SerialError::Hint() const { return SerialHint(Kind); }

SerialError SerialError::FromErrno(std::string operation, std::string device, int code) {
  return SerialError{KindOfErrno(code), std::move(operation), std::move(device), code, std::strerror(code)};
}

SerialError SerialError::Make(SerialFailure kind, std::string operation, std::string device, std::string text) {
  return SerialError{kind, std::move(operation), std::move(device), 0, std::move(text)};
}

}  // namespace vireo
