#pragma once

#include <cstdint>

namespace vireo {

// The millisecond tick counter and the sleep that waits and time-outs use.
// Injected so that a 3-second time-out, or the wrap of the 32-bit tick
// counter, can be tested without waiting.
class TickClock {
 public:
  virtual ~TickClock() = default;
  // Milliseconds, unsigned 32-bit; wraps after about 49.7 days.
  virtual std::uint32_t GetTickCount() = 0;
  virtual void Sleep(std::uint32_t ms) = 0;
};

// The monotonic clock of the system.
TickClock& SystemClock();

}  // namespace vireo
