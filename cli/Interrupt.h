#pragma once

namespace vireo::cli {

// Ctrl-C and kill during a device command. The first SIGINT or SIGTERM only
// notes the signal (the handler sets a flag and nothing else): the command
// sees it through CliHost::CancelRequested before its next page, stops, closes
// the port and logs "Port disconnected.", and the program exits with 128 plus
// the signal's number (130 for SIGINT, 143 for SIGTERM). A second signal ends
// the program at once with that status, without closing anything. On a
// Windows console, Ctrl-C and Ctrl-Break count as SIGINT.
void InstallInterruptHandlers();

// The signal that asked the program to stop, 0 while none has.
int InterruptSignal();

// The exit status of a run that the signal stopped: 128 + its number.
inline int InterruptExitStatus(int signal) { return 128 + signal; }

}  // namespace vireo::cli
