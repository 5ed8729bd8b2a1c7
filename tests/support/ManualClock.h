#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "serial/TickClock.h"

namespace vireo::test {

// A tick clock that only moves when something sleeps on it: Sleep(ms) adds ms
// to the tick count. Each Sleep also really sleeps a moment (1 ms unless
// told otherwise), so that a peer thread on the other side of a
// pseudo-terminal gets to run while the code under test "waits" for it.
// Start it near 0xFFFFFFFF to test the wrap of the tick counter. Safe to
// read from other threads.
class ManualClock final : public TickClock {
 public:
  explicit ManualClock(std::uint32_t startTick = 0,
                       std::chrono::microseconds realSleep = std::chrono::milliseconds(1))
      : now_(startTick), realSleep_(realSleep) {}

  std::uint32_t GetTickCount() override { return now_.load(); }

  void Sleep(std::uint32_t ms) override {
    if (realSleep_.count() > 0) std::this_thread::sleep_for(realSleep_);
    sleeps_.fetch_add(1);
    now_.fetch_add(ms);
  }

  // Moves the clock without counting a sleep.
  void Advance(std::uint32_t ms) { now_.fetch_add(ms); }

  // The number of Sleep calls so far.
  std::uint32_t SleepCount() const { return sleeps_.load(); }

 private:
  std::atomic<std::uint32_t> now_;
  std::atomic<std::uint32_t> sleeps_{0};
  const std::chrono::microseconds realSleep_;
};

}  // namespace vireo::test
