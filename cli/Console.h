#pragma once

#include <string>
#include <vector>

namespace vireo::cli {

// The program's arguments as UTF-8, the program's own name first. On Linux
// argv as it is. On Windows they come from the wide command line
// (GetCommandLineW), so that a file name outside the ANSI code page
// ("Łódź.fw", "файл.fw") reaches the program as it was typed; argv holds
// only its ANSI rendering, with such letters replaced.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Whether stderr is a terminal that takes the progress bar's escape
// sequences ("\r\033[K" and the like). A Windows console takes them only
// where it accepts virtual-terminal processing; a console that refuses it
// (older systems) gets no bar at all, never stray escape codes.
bool StderrTakesProgressBars();

// The width of the terminal that stderr is, in columns (Windows: the
// console window's width); 0 when stderr is no terminal or it cannot be told.
// Read again at each redraw, so a resized window is followed.
int StderrColumns();

// Waits at most `timeoutMs` for a whole line on stdin: 1 a line, 0 none yet,
// -1 stdin ended (or cannot be read). The Enter of a station's `enter`
// trigger.
int WaitForStdinLine(int timeoutMs);

// Gives the console back as the program found it (Windows: its output code
// page and stderr's mode). Called on every way out; harmless when
// repeated. Nothing to do on Linux.
void RestoreConsole();

}  // namespace vireo::cli
