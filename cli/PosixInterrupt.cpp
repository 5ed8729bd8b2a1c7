#include <signal.h>
#include <atomic>

#include "base/FileReads.h"
#include "cli/Interrupt.h"

namespace vireo::cli {

namespace {

// Written by the handler and read by every port's thread: a lock-free atomic
// is safe in a handler and between threads alike.
std::atomic<int> interruptSignal{0};
std::atomic<bool> interruptInsisted{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
  int none = 0;
  if (interruptSignal.compare_exchange_strong(none, signal)) return;
  // The user insists: the waits for the devices end now, and the boards
  // under way still get their records and the summary. A hang-up is no one
  // insisting: the run stops as the first signal asked.
  if (signal != SIGHUP) interruptInsisted.store(true);
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // No handler runs inside another.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  // Restarted system calls: an interrupted write to stdout must not lose a
  // log line. A wait for the device already under way runs to its end (its
  // pauses end early, its looks go on), then the command sees the flag.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  // A file read under way (a package, a signature) ends at its next piece.
  SetFileReadStop([] { return interruptSignal.load() != 0; });

  // A write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the program mid-page; the streams then drop what they are given.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // A board log that reaches the file-size limit (ulimit -f) fails its
  // append with EFBIG, which is said and cut off, instead of killing the run.
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

int InterruptSignal() { return interruptSignal.load(); }

bool InterruptInsisted() { return interruptInsisted.load(); }

}  // namespace vireo::cli
