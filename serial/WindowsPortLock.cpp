// The port lock on Windows: a named mutex per COM port, in the global
// namespace so that runs in every session of the machine see it. Its
// existence is the lock: the run that creates it holds it until it closes
// its handle (or ends), and a run that finds it already there is refused.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

}  // namespace

struct PortLock::Holding {
  HANDLE Mutex = nullptr;
  ~Holding() {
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
  const std::string name = PortLockName(portName);
  if (name.empty()) return true;
  const std::wstring wide(name.begin(), name.end());  // ASCII only
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, wide.c_str());
  const DWORD code = ::GetLastError();
  if (mutex != nullptr && code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    why_ = "held by another Vireo Boot Loader run (" + name + ")";
    return false;
  }
  if (mutex == nullptr) {
    // Made by a run of another user, whose mutex we may not open.
    why_ = code == ERROR_ACCESS_DENIED ? "held by another Vireo Boot Loader run (" + name + ")"
                                       : "refused: its lock " + name + " cannot be made (error " + std::to_string(code) + ")";
    return false;
  }
  held_ = std::make_unique<Holding>();
  held_->Mutex = mutex;
  return true;
}

void PortLock::Release() { held_.reset(); }

}  // namespace vireo
