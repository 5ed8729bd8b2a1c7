// The system clock on Windows: the millisecond tick counter and Sleep.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/TickClock.h"

namespace vireo {

namespace {

class WindowsTickClock final : public TickClock {
 public:
  std::uint32_t GetTickCount() override { return ::GetTickCount(); }
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
  void PauseForInput(std::uint32_t ms, InputWaiter& port) override { port.WaitForInput(ms); }
};

}  // namespace

TickClock& SystemClock() {
  static WindowsTickClock clock;
  return clock;
}

std::unique_ptr<TickClock> NewSystemClock() { return std::make_unique<WindowsTickClock>(); }

}  // namespace vireo
