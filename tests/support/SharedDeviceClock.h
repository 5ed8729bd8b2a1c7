#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "devsim/Simulator.h"
#include "serial/TickClock.h"

namespace vireo::test {

// One manual clock for the tool and the simulated device. It moves only when
// the tool sleeps on it, and only after the device has caught up with the
// time so far: whatever the device would have sent by then is on the line
// before the tool looks again. A device answer "3.5 s late" therefore comes
// after a 3.0 s time-out and before a 4 s one, however busy the machine, and
// a 3-second time-out passes in a few milliseconds of real time.
//
//   SharedDeviceClock clock;
//   SimulatorOptions options;
//   options.Clock = clock.DeviceTime();
//   Simulator sim(options);
//   clock.Attach(sim);
class SharedDeviceClock final : public TickClock {
 public:
  explicit SharedDeviceClock(std::uint32_t startTick = 0) : now_(startTick) {}

  std::function<std::uint64_t()> DeviceTime() {
    return [this] { return static_cast<std::uint64_t>(now_.load()); };
  }
  void Attach(devsim::Simulator& sim) { sim_ = &sim; }

  std::uint32_t GetTickCount() override { return now_.load(); }

  void Sleep(std::uint32_t ms) override {
    now_.fetch_add(ms);
    if (sim_ == nullptr) return;
    sim_->Nudge();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!sim_->CaughtUp() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    // The pty hands written bytes to the other side a moment later.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  std::atomic<std::uint32_t> now_;
  devsim::Simulator* sim_ = nullptr;
};

}  // namespace vireo::test
