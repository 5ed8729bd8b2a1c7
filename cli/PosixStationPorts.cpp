// The operator's Enter on stdin for a production station's `enter` trigger
// (station/BoardTrigger.h), on Linux.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/Console.h"

namespace vireo::cli {

int WaitForStdinLine(int timeoutMs) {
  // Bytes read after a line's end wait here for the next call.
  static std::string pending;
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      pending.erase(0, end + 1);
      return 1;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) return 0;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // The end of stdin ends a last line without its line end too.
    if (n <= 0) return pending.empty() ? -1 : (pending.clear(), 1);
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vireo::cli
