// Ctrl-C on a Windows console. The console calls the handler on a thread of
// its own; the first Ctrl-C or Ctrl-Break only notes it, as SIGINT does on
// Linux, and a second one ends the program at once with the same status:
// TerminateProcess, as _exit on Linux. ExitProcess would run the C library's
// exit code, which can wait for ever on a lock that a stopped thread holds
// (a port's thread in the middle of a write to stdout); the console gets its
// code page back first, which takes no lock of the library.
// Closing the console window, logging off and shutting down are left to the
// system's default: it ends the program, and the port closes with it.
#include "cli/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/Console.h"

namespace vireo::cli {

namespace {

std::atomic<int> interruptSignal{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interruptSignal.exchange(SIGINT) != 0) {
    RestoreConsole();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(InterruptExitStatus(SIGINT)));
  }
  return TRUE;
}

}  // namespace

void InstallInterruptHandlers() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

int InterruptSignal() { return interruptSignal.load(); }

}  // namespace vireo::cli
