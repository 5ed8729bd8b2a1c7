// The operator's Enter on the console or a pipe for a production station's
// `enter` trigger (station/BoardTrigger.h), on Windows.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/Console.h"

namespace vireo::cli {

namespace {

// A pipe that cannot be peeked (wine hands a Unix pipe over as one) is read
// by a thread of its own, blocked in ReadFile. It is never joined: the
// station may end while it waits, and the process ends with it. What it reads
// waits here, shared with it.
struct PipeFeed {
  std::mutex Mutex;
  std::condition_variable Arrived;
  std::string Bytes;
  bool Ended = false;
};

std::shared_ptr<PipeFeed> StartPipeFeed(HANDLE input) {
  auto feed = std::make_shared<PipeFeed>();
  std::thread([feed, input] {
    char buffer[256];
    for (;;) {
      DWORD n = 0;
      const bool read = ::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0;
      std::lock_guard lock(feed->Mutex);
      if (read) {
        feed->Bytes.append(buffer, n);
      } else {
        feed->Ended = true;
      }
      feed->Arrived.notify_all();
      if (!read) return;
    }
  }).detach();
  return feed;
}

}  // namespace

int WaitForStdinLine(int timeoutMs) {
  static std::string pending;
  static std::shared_ptr<PipeFeed> feed;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return -1;
  // The end of stdin ends a last line without its line end too.
  const auto ended = [] { return pending.empty() ? -1 : (pending.clear(), 1); };
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      pending.erase(0, end + 1);
      return 1;
    }
    const DWORD type = ::GetFileType(input);
    if (type == FILE_TYPE_PIPE && !feed) {
      DWORD available = 0;
      if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return ended();
        feed = StartPipeFeed(input);
      } else if (available == 0) {
        ::Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
      }
    }
    if (feed) {
      std::unique_lock lock(feed->Mutex);
      feed->Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [] { return !feed->Bytes.empty() || feed->Ended; });
      if (!feed->Bytes.empty()) {
        pending += feed->Bytes;
        feed->Bytes.clear();
        continue;
      }
      return feed->Ended ? ended() : 0;
    }
    if (type != FILE_TYPE_PIPE && ::WaitForSingleObject(input, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      return 0;
    }
    if (type == FILE_TYPE_CHAR) {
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
    char buffer[256];
    DWORD n = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) return ended();
    pending.append(buffer, n);
  }
}

}  // namespace vireo::cli
