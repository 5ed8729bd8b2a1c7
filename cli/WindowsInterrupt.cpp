// Ctrl-C on a Windows console. The console calls the handler on a thread of
// its own; the first Ctrl-C or Ctrl-Break only notes it, as SIGINT does on
// Linux, and a second one makes the program hurry as a second SIGINT does
// there: the waits for the devices end at once, and the boards under way
// still get their records and the summary before the program ends.
// Closing the console window, logging off and shutting down are left to the
// system's default: it ends the program, and the port closes with it.
#include "base/FileReads.h"
#include "cli/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace vireo::cli {

namespace {

std::atomic<int> interruptSignal{0};
std::atomic<bool> interruptInsisted{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (interruptSignal.exchange(SIGINT) != 0) interruptInsisted.store(true);
  return TRUE;
}

}  // namespace

void InstallInterruptHandlers() {
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  // A file read under way (a package, a signature) ends at its next piece.
  SetFileReadStop([] { return interruptSignal.load() != 0; });
}

int InterruptSignal() { return interruptSignal.load(); }

bool InterruptInsisted() { return interruptInsisted.load(); }

}  // namespace vireo::cli
