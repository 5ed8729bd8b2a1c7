// The system clock on Windows: the performance counter and Sleep.
//
// GetTickCount steps by the timer interrupt, about 15.6 ms: far too coarse to
// tell whether an answer came before its request's line time had passed (a
// 128-byte page at 115200 baud takes under 12 ms). The performance counter is
// monotonic, counts at a fixed frequency and is fine to well under a
// microsecond; both the tick and the microseconds are taken from it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "serial/TickClock.h"

namespace vireo {

namespace {

class WindowsTickClock final : public TickClock {
 public:
  WindowsTickClock() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);  // never fails from Windows XP on
    frequency_ = frequency.QuadPart > 0 ? static_cast<unsigned long long>(frequency.QuadPart) : 1;
  }

  std::uint32_t GetTickCount() override { return static_cast<std::uint32_t>(Scaled(1000)); }
  std::uint32_t GetMicroseconds() override { return static_cast<std::uint32_t>(Scaled(1000000)); }
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
  void PauseForInput(std::uint32_t ms, InputWaiter& port) override { port.WaitForInput(ms); }

 private:
  // The counter in units of 1/perSecond s, without overflowing the product.
  unsigned long long Scaled(unsigned long long perSecond) const {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<unsigned long long>(counter.QuadPart);
    return ticks / frequency_ * perSecond + ticks % frequency_ * perSecond / frequency_;
  }

  unsigned long long frequency_ = 1;
};

}  // namespace

TickClock& SystemClock() {
  static WindowsTickClock clock;
  return clock;
}

std::unique_ptr<TickClock> NewSystemClock() { return std::make_unique<WindowsTickClock>(); }

}  // namespace vireo
