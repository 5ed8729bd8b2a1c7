#pragma once

#include <cstdint>
#include <memory>

namespace vireo {

// Something a wait for received bytes can block on: the open serial port.
class InputWaiter {
 public:
  // Blocks for at most `maxMs`, and less when bytes arrive (or the port says
  // it never will). Returns nothing: the caller looks at the queue again.
  virtual void WaitForInput(std::uint32_t maxMs) = 0;

 protected:
  ~InputWaiter() = default;
};

// The millisecond tick counter and the sleep that waits and time-outs use.
// Injected so that a 3-second time-out, or the wrap of the 32-bit tick
// counter, can be tested without waiting.
class TickClock {
 public:
  virtual ~TickClock() = default;
  // Milliseconds, unsigned 32-bit; wraps after about 49.7 days.
  virtual std::uint32_t GetTickCount() = 0;
  virtual void Sleep(std::uint32_t ms) = 0;

  // Microseconds of the same monotonic clock, unsigned 32-bit (wraps after
  // about 71 minutes): for spans shorter than a tick is fine, such as the
  // line time of one page at 115200 baud. By default the tick count times
  // 1000, so that a clock a test injects keeps full control of time.
  virtual std::uint32_t GetMicroseconds() { return GetTickCount() * 1000u; }

  // The pause between two looks at a port's input queue (TCOMSocket's
  // WaitForData). By default it is this clock's own Sleep, so that a clock a
  // test injects keeps full control of time. The system clock overrides it
  // and blocks on the port instead, for at most `ms`, returning as soon as
  // bytes arrive: a device's answer is then seen within microseconds of its
  // arrival instead of up to a whole poll interval later. The looks, and so
  // the results and time-outs of the wait, are the same either way.
  virtual void PauseForInput(std::uint32_t ms, InputWaiter& port) {
    (void)port;
    Sleep(ms);
  }
};

// The monotonic clock of the system.
TickClock& SystemClock();

// A clock of the system's own for one command, when several commands run at
// once on their own threads (one per port): none of them shares an object,
// or a test's clock, with another.
std::unique_ptr<TickClock> NewSystemClock();

}  // namespace vireo
