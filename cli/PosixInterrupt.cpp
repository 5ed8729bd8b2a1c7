#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

namespace vireo::cli {

namespace {

// Written only by the handler; sig_atomic_t is the one type a handler may
// write and the program then read.
volatile sig_atomic_t interruptSignal = 0;

extern "C" void OnInterrupt(int signal) {
  if (interruptSignal != 0) {
    // The user insists: end now. _exit is async-signal-safe; nothing is
    // flushed or closed (the kernel closes the port with the process).
    ::_exit(InterruptExitStatus(signal));
  }
  interruptSignal = signal;
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // Neither handler runs inside the other.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Restarted system calls: an interrupted write to stdout must not lose a
  // log line. A wait for the device already under way runs to its end (its
  // pauses end early, its looks go on), then the command sees the flag.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int InterruptSignal() { return interruptSignal; }

}  // namespace vireo::cli
