// vireo-boot on a Windows console. The log lines are UTF-8 ("próba"), so a
// console shows them in the UTF-8 code page; the progress bar's "erase line"
// needs the console's terminal sequences. Pipes and files get the bytes as
// they are. Runs before main, from this file's static object, so that the
// command line's own code stays the same on every system.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

bool IsConsole(HANDLE handle, DWORD& mode) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

struct ConsoleSetup {
  ConsoleSetup() {
    DWORD mode = 0;
    if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE), mode)) SetConsoleOutputCP(CP_UTF8);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsole(err, mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
};

const ConsoleSetup consoleSetup;

}  // namespace
