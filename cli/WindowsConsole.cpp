// vireo-boot on a Windows console. The log lines are UTF-8 ("próba"), so a
// console shows them in the UTF-8 code page; the progress bar's "erase line"
// needs the console's terminal sequences. Pipes and files get the bytes as
// they are. The setup runs before main, from this file's static object, so
// that the command line's own code stays the same on every system; the
// console gets its code page and mode back when the program ends, as the
// next program in it (cmd.exe, a batch file) expects them.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "base/WindowsText.h"
#include "cli/Console.h"

namespace vireo::cli {

namespace {

bool IsConsole(HANDLE handle, DWORD& mode) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// What the program changed in its console, to be given back. Written before
// main only; read by the exit and by the console's control thread.
struct ConsoleSetup {
  ConsoleSetup() {
    DWORD mode = 0;
    if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE), mode)) {
      const UINT codePage = GetConsoleOutputCP();
      if (codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        savedCodePage = codePage;
        codePageChanged = true;
      }
    }
    errorHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsole(errorHandle, mode)) {
      if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        escapes = true;
      } else if (SetConsoleMode(errorHandle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        savedErrorMode = mode;
        errorModeChanged = true;
        escapes = true;
      }
    }
  }
  ~ConsoleSetup() { Restore(); }

  void Restore() {
    if (restored.exchange(true)) return;
    if (codePageChanged) SetConsoleOutputCP(savedCodePage);
    if (errorModeChanged) SetConsoleMode(errorHandle, savedErrorMode);
  }

  UINT savedCodePage = 0;
  bool codePageChanged = false;
  HANDLE errorHandle = nullptr;
  DWORD savedErrorMode = 0;
  bool errorModeChanged = false;
  bool escapes = false;  // stderr is a console that takes escape sequences
  std::atomic<bool> restored{false};
};

ConsoleSetup consoleSetup;

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

// A console that refuses the terminal sequences gets no bar at all; the
// NUL device, which the C library also calls a terminal, is no console.
bool StderrTakesProgressBars() { return consoleSetup.escapes; }

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void RestoreConsole() { consoleSetup.Restore(); }

}  // namespace vireo::cli
