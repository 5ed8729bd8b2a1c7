// The platform parts of a production station (cli/BoardTrigger.h) on
// Windows: whether a COM port is registered now, and the operator's Enter on
// the console or a pipe.

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/BoardTrigger.h"
#include "serial/PortDiscovery.h"

namespace vireo::cli {

bool PortPresent(const std::string& name) {
  std::vector<std::string> names;
  ListPorts(names);
  return std::find(names.begin(), names.end(), name) != names.end();
}

int WaitForStdinLine(int timeoutMs) {
  static std::string pending;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return -1;
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      pending.erase(0, end + 1);
      return 1;
    }
    DWORD available = 0;
    if (::GetFileType(input) == FILE_TYPE_PIPE) {
      if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) return pending.empty() ? -1 : (pending.clear(), 1);
      if (available == 0) {
        ::Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
      }
    } else if (::WaitForSingleObject(input, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      return 0;
    }
    char buffer[256];
    DWORD n = 0;
    if (::GetFileType(input) == FILE_TYPE_CHAR) {
      // A console: its events, of which only the Enter key counts.
      INPUT_RECORD records[32];
      DWORD count = 0;
      if (!::ReadConsoleInputA(input, records, 32, &count)) return -1;
      for (DWORD i = 0; i < count; ++i) {
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.wVirtualKeyCode == VK_RETURN) pending += '\n';
      }
      continue;
    }
    if (!::ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) return pending.empty() ? -1 : (pending.clear(), 1);
    pending.append(buffer, n);
  }
}

}  // namespace vireo::cli
