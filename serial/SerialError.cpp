/*
 * Turns the system's error numbers into SerialError values and these into text for the user.
 * FromErrno classifies the number and fetches its text at once, so the stored error no longer
 * depends on errno; Make takes a kind and text chosen by the caller and leaves Code at 0.
 */
#include "serial/SerialError.h"

#include <cerrno>
#include <cstring>
#include <string>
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
    // flock reports a lock held elsewhere as EWOULDBLOCK when it is told not to wait, so it counts
    // as busy.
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

// strerror_r comes in two kinds: the GNU one returns the text (which may or
// may not be in the buffer), the POSIX one fills the buffer and returns 0.
[[maybe_unused]] const char* TextOf(const char* returned, const char*) { return returned; }
// The return type of strerror_r picks the overload at compile time, which leaves the other one
// unused.
[[maybe_unused]] const char* TextOf(int returned, const char* buffer) { return returned == 0 ? buffer : nullptr; }

}  // namespace

std::string ErrnoText(int code) {
  char buffer[256] = {};
#ifdef _WIN32
  const char* text = ::strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : nullptr;
#else
  const char* text = TextOf(::strerror_r(code, buffer, sizeof buffer), buffer);
#endif
  // A failed lookup or an empty text still names the number, for example "error 5".
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

std::string SerialError::Describe() const {
  if (!Failed()) return {};
  std::string line = Operation;
  // Separators go in only between parts that exist: without a device the line reads "open:
  // Permission denied".
  if (!Device.empty()) line += (line.empty() ? "" : " ") + Device;
  if (!Text.empty()) line += (line.empty() ? "" : ": ") + Text;
  return line;
}

std::string SerialError::Hint() const { return SerialHint(Kind); }

SerialError SerialError::FromErrno(std::string operation, std::string device, int code) {
  return SerialError{KindOfErrno(code), std::move(operation), std::move(device), code, ErrnoText(code)};
}

SerialError SerialError::Make(SerialFailure kind, std::string operation, std::string device, std::string text) {
  return SerialError{kind, std::move(operation), std::move(device), 0, std::move(text)};
}

}  // namespace vireo
