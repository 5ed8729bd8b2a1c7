// Ctrl-C on Windows (cli/Interrupt.h): the C library's SIGINT (the console's
// Ctrl-C and Ctrl-Break) and SIGTERM, with the same two steps as on Linux.
// The console runs the handler on a thread of its own; the flag is all it
// touches before the second signal.
#include <signal.h>
#include <stdlib.h>

#include "cli/Interrupt.h"

namespace vireo::cli {

namespace {

volatile sig_atomic_t interruptSignal = 0;

extern "C" void OnInterrupt(int signal) {
  if (interruptSignal != 0) ::_exit(InterruptExitStatus(signal));
  interruptSignal = signal;
  // The system resets a handler to the default once it has run.
  ::signal(signal, OnInterrupt);
}

}  // namespace

void InstallInterruptHandlers() {
  ::signal(SIGINT, OnInterrupt);
  ::signal(SIGTERM, OnInterrupt);
}

int InterruptSignal() { return interruptSignal; }

}  // namespace vireo::cli
