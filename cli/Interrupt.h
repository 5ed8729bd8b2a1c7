#pragma once

#include <csignal>

namespace vireo::cli {

// Ctrl-C, kill and a closed terminal during a device command. The first
// SIGINT, SIGTERM or SIGHUP only notes the signal (the handler sets a flag and
// nothing else): the command sees it through CliHost::CancelRequested before
// its next page, stops, closes the port and logs "Port disconnected.", and the
// program exits with 128 plus the signal's number (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP). A second SIGINT or SIGTERM makes the program
// hurry, never skip its records: every wait for a device ends at once
// (InterruptInsisted), so the boards under way end as interrupted, get their
// records (--log) and the summary is printed, with the first signal's status.
// A file read under way when the signal comes (a package, a font sheet, a
// signature: base/FileReads.h) ends at its next MiB, and the command stops
// with the signal's status. A hang-up does not hurry (the terminal and the shell may both send one).
// Only SIGKILL, or SIGQUIT (Ctrl-\, left to its default), ends the program
// without them. On a Windows console, Ctrl-C and Ctrl-Break count as SIGINT.
//
// A device run never dies because its output went away (a closed pipe, a
// reader that ended): on Linux SIGPIPE is ignored, the lost lines are lost,
// and the run goes on to its end with its own exit status.
void InstallInterruptHandlers();

// The signal that asked the program to stop, 0 while none has.
int InterruptSignal();

// True once a second SIGINT or SIGTERM (a second Ctrl-C) came: the waits for
// a device end at once (TCOMSocket::WaitsEnd).
bool InterruptInsisted();

// The exit status of a run that the signal stopped: 128 + its number.
inline int InterruptExitStatus(int signal) { return 128 + signal; }

// The signal's name as the program reports it ("SIGINT").
inline const char* InterruptSignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
    default: return "a signal";
  }
}

}  // namespace vireo::cli
