/*
 * Serves time from the steady clock, which changes to the system's date do not move, through one
 * shared object or a separately owned one.
 */
#include "serial/TickClock.h"

#include <chrono>
#include <thread>

namespace vireo {

namespace {

class SteadyTickClock final : public TickClock {
 public:
  std::uint32_t GetTickCount() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so unsigned subtraction still spans a wrap: from 4294967290
    // to 5 gives 11.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  std::uint32_t GetMicroseconds() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  }
  void Sleep(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void PauseForInput(std::uint32_t ms, InputWaiter& port) override { port.WaitForInput(ms); }
};

}  // namespace

TickClock& SystemClock() {
  // Built once, on the first call, even when threads race; callers borrow it and must not delete
  // it.
  static SteadyTickClock clock;
  return clock;
}

std::unique_ptr<TickClock> NewSystemClock() { return std::make_unique<SteadyTickClock>(); }

}  // namespace vireo
