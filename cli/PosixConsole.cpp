// vireo-boot on a POSIX terminal: arguments are bytes, passed as they are.
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/Console.h"

namespace vireo::cli {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool StderrTakesProgressBars() { return ::isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void RestoreConsole() {}

}  // namespace vireo::cli
