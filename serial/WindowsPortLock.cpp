// The port lock on Windows: a named mutex per COM port, in the global
// namespace so that runs in every session of the machine see it. Its
// existence is the lock: the run that creates it holds it until it closes
// its handle (or ends), and a run that finds it already there is refused.
// Beside it the holder keeps a named mapping of its process id, which a
// refused run reads to name the holder. A mapping in the global namespace
// needs a privilege a mutex does not: without it the mapping is made in the
// session's namespace, and a refused run of another session names no process.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <vector>

#include "serial/PortLock.h"
#include "serial/Tcomsocket.h"

namespace vireo {

namespace {

// "COM3" for every spelling of the port that opens COM3 ("COM03", "COM 3");
// an empty text for a name that is no port.
std::string ComNameOf(const std::string& portName) {
  TCOMSocket port;
  if (!port.SetPortName(portName) || port.PortNumber <= 0) return {};
  return port.PortName();
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }  // ASCII only

// "Global\vireo-boot-port-COM3-holder", then "Local\vireo-boot-port-COM3-holder".
std::vector<std::wstring> RecordNames(const std::string& com) {
  return {Wide("Global\\vireo-boot-port-" + com + "-holder"), Wide("Local\\vireo-boot-port-" + com + "-holder")};
}

// The holder's record of its process id; nullptr when none can be made.
HANDLE WriteRecord(const std::string& com) {
  for (const std::wstring& name : RecordNames(com)) {
    HANDLE map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), name.c_str());
    if (map == nullptr) continue;
    if (void* view = ::MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
      const DWORD pid = ::GetCurrentProcessId();
      std::memcpy(view, &pid, sizeof pid);
      ::UnmapViewOfFile(view);
      return map;
    }
    ::CloseHandle(map);
  }
  return nullptr;
}

// The holder's process id; 0 when its record cannot be read.
DWORD HolderPid(const std::string& com) {
  for (const std::wstring& name : RecordNames(com)) {
    HANDLE map = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (map == nullptr) continue;
    DWORD pid = 0;
    if (const void* view = ::MapViewOfFile(map, FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
      std::memcpy(&pid, view, sizeof pid);
      ::UnmapViewOfFile(view);
    }
    ::CloseHandle(map);
    if (pid != 0) return pid;
  }
  return 0;
}

std::string HeldBy(const std::string& com, const std::string& name) {
  const DWORD pid = HolderPid(com);
  return pid != 0 ? "held by another Vireo Boot Loader run: PID " + std::to_string(pid) + " (" + name + ")"
                  : "held by another Vireo Boot Loader run (" + name + ")";
}

}  // namespace

struct PortLock::Holding {
  HANDLE Mutex = nullptr;
  HANDLE Record = nullptr;
  ~Holding() {
    if (Record != nullptr) ::CloseHandle(Record);
    if (Mutex == nullptr) return;
    ::ReleaseMutex(Mutex);
    ::CloseHandle(Mutex);
  }
};

PortLock::PortLock() = default;
PortLock::~PortLock() = default;
PortLock::PortLock(PortLock&&) noexcept = default;
PortLock& PortLock::operator=(PortLock&&) noexcept = default;

std::string PortDeviceKey(const std::string& portName) { return ComNameOf(portName); }

std::string PortLockName(const std::string& portName) {
  const std::string com = ComNameOf(portName);
  return com.empty() ? std::string() : "Global\\vireo-boot-port-" + com;
}

bool PortLock::Take(const std::string& portName) {
  Release();
  why_.clear();
  const std::string com = ComNameOf(portName);
  if (com.empty()) return true;
  const std::string name = "Global\\vireo-boot-port-" + com;
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, Wide(name).c_str());
  const DWORD code = ::GetLastError();
  if (mutex != nullptr && code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    why_ = HeldBy(com, name);
    return false;
  }
  if (mutex == nullptr) {
    // Made by a run of another user, whose mutex we may not open.
    why_ = code == ERROR_ACCESS_DENIED ? HeldBy(com, name)
                                       : "refused: its lock " + name + " cannot be made (error " + std::to_string(code) + ")";
    return false;
  }
  held_ = std::make_unique<Holding>();
  held_->Mutex = mutex;
  held_->Record = WriteRecord(com);
  return true;
}

void PortLock::Release() { held_.reset(); }

}  // namespace vireo
