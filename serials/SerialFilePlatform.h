#pragma once

// What the counter file (SerialFile.cpp) needs from the system, one file per
// system (LinuxSerialFilePlatform.cpp, WindowsSerialFilePlatform.cpp): an
// exclusive lock that processes of this computer share, a whole read, and a
// replacement that leaves either the old file or the new one after a crash
// or a power cut. Names are UTF-8. Every failure throws SerialStoreError
// with the file's name and the system's reason.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "serials/SerialStore.h"

namespace vireo::serials {

// The lock of a counter file, held while the object lives. It is taken on a
// file beside it, `FILE.lock`, never on FILE itself: FILE is replaced by a
// rename at every change, and a lock on the replaced file would lock nothing.
// The lock file stays: removing it would let one process lock the removed
// file while another locks a new one. Each object opens the lock file for
// itself, so that two threads of one process also take turns (a lock belongs
// to the open file on both systems, not to the process).
class CounterFileLock {
 public:
  // Waits at most `wait` for the lock: a process that holds it that long has
  // stalled (an operation takes milliseconds), and the caller gets an error
  // rather than waiting with it.
  CounterFileLock(const std::string& path, std::chrono::milliseconds wait);
  ~CounterFileLock();
  CounterFileLock(const CounterFileLock&) = delete;
  CounterFileLock& operator=(const CounterFileLock&) = delete;

 private:
  std::intptr_t handle_;
};

// "30 s", "250 ms": how long a lock was waited for.
inline std::string LockWaitText(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

// A counter file holds the numbers still in play: a few lines a port. One
// larger than this is something else, and is not read into memory.
constexpr std::uint64_t kMaxCounterFileSize = 16u << 20;

// The whole counter file; none when it does not exist.
std::optional<std::string> ReadCounterFile(const std::string& path);

// Puts `text` in place of the counter file: written to `FILE.tmp` (one left
// by a crash is overwritten), flushed to disk, renamed over FILE, and the
// folder flushed. Called with the lock held, so that FILE.tmp is only ever
// one process's.
void ReplaceCounterFile(const std::string& path, const std::string& text);

}  // namespace vireo::serials
