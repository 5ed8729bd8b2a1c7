#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "devsim/Simulator.h"
#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"
#include "serial/TickClock.h"

namespace vireo::test {

// The system's serial platform, counting the bytes the tool hands to the
// line and takes from it.
class CountingPlatform final : public SerialPlatform {
 public:
  CountingPlatform() : real_(CreateSerialPlatform()) {}

  // Since the port was last opened.
  std::atomic<std::uint64_t> Written{0};
  std::atomic<std::uint64_t> Taken{0};
  std::function<void()> OnOpen;

  // Bytes that came from the line: read, or waiting to be read.
  std::uint64_t Received() {
    TComStat status;
    const std::uint64_t queued = real_->IsOpen() && real_->GetStatus(status) ? status.cbInQue : 0;
    return Taken + queued;
  }

  bool IsDevicePathName(std::string_view name) const override { return real_->IsDevicePathName(name); }
  bool Open(const std::string& portName) override {
    Written = 0;
    Taken = 0;
    if (OnOpen) OnOpen();
    return real_->Open(portName);
  }
  bool Close() override { return real_->Close(); }
  bool IsOpen() const override { return real_->IsOpen(); }
  bool GetState(TDcb& state) override { return real_->GetState(state); }
  bool SetState(const TDcb& state) override { return real_->SetState(state); }
  bool SetTimeouts(const TCommTimeouts& t) override { return real_->SetTimeouts(t); }
  bool SetupQueues(std::uint32_t in, std::uint32_t out) override { return real_->SetupQueues(in, out); }
  bool GetStatus(TComStat& status) override { return real_->GetStatus(status); }
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& n) override {
    const bool ok = real_->Read(buffer, count, n);
    Taken += n;
    return ok;
  }
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& n) override {
    const bool ok = real_->Write(buffer, count, n);
    Written += n;
    return ok;
  }
  void WaitForInput(std::uint32_t maxMs) override { real_->WaitForInput(maxMs); }
  bool KeepsLineTime() const override { return real_->KeepsLineTime(); }
  const SerialError& LastError() const override { return real_->LastError(); }

 private:
  std::unique_ptr<SerialPlatform> real_;
};

// One manual clock for the tool and the simulated device. It moves only when
// the tool sleeps on it, and only in step with the device: before time moves,
// the device has read every byte the tool wrote; after, it has put on the
// line all it had to send by then, and those bytes have reached the tool's
// input queue. A device answer "3.5 s late" therefore comes after a 3.0 s
// time-out and before a 4 s one, however busy the machine, and a 3-second
// time-out passes in a few milliseconds of real time.
//
//   SharedDeviceClock clock;
//   SimulatorOptions options;
//   options.Clock = clock.DeviceTime();
//   Simulator sim(options);
//   sim.Start();
//   clock.Attach(sim);
//   TCOMSocket port(clock.ToolPlatform());  // the tool's port, kept in step
class SharedDeviceClock final : public TickClock {
 public:
  explicit SharedDeviceClock(std::uint32_t startTick = 0) : now_(startTick) {}

  std::function<std::uint64_t()> DeviceTime() {
    return [this] { return static_cast<std::uint64_t>(now_.load()); };
  }

  // The tool's serial port object, whose bytes the clock keeps in step with
  // the device.
  std::unique_ptr<SerialPlatform> ToolPlatform() {
    auto platform = std::make_unique<CountingPlatform>();
    platform->OnOpen = [this] {
      if (sim_ == nullptr) return;
      // Count from here only once the device has counted all it has done:
      // an answer the tool has read may not be counted yet.
      WaitUntil("the device to settle before the port opens", [&] { return sim_->CaughtUp(); });
      inBase_ = sim_->BytesIn();
      outBase_ = sim_->BytesOut();
    };
    tool_ = platform.get();
    return platform;
  }
  void Attach(devsim::Simulator& sim) { sim_ = &sim; }

  std::uint32_t GetTickCount() override { return now_.load(); }

  void Sleep(std::uint32_t ms) override {
    if (sim_ == nullptr || !sim_->Serving()) {
      now_.fetch_add(ms);
      return;
    }
    const bool counting = tool_ != nullptr && tool_->IsOpen();
    if (counting) WaitUntil("the device to read the tool's bytes", [&] { return sim_->BytesIn() - inBase_ >= tool_->Written; });
    now_.fetch_add(ms);
    sim_->Nudge();
    WaitUntil("the device to catch up", [&] { return sim_->CaughtUp(); });
    if (counting) WaitUntil("the device's bytes to reach the tool", [&] { return tool_->Received() >= sim_->BytesOut() - outBase_; });
  }

 private:
  // Bounded: a device that has stopped serving must not hang the test. The
  // bound is 10 s: a device thread that a busy machine (or ThreadSanitizer)
  // holds up for a second or two must still be waited for, or the tool's
  // clock moves on without it and the test sees a time-out that was none.
  void WaitUntil(const char* what, const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && sim_->Serving()) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        std::fprintf(stderr, "SharedDeviceClock: gave up waiting for %s at t=%u (in %llu-%llu, written %llu, out %llu-%llu, received %llu)\n", what, now_.load(),
                     (unsigned long long)sim_->BytesIn(), (unsigned long long)inBase_, (unsigned long long)(tool_ ? tool_->Written.load() : 0),
                     (unsigned long long)sim_->BytesOut(), (unsigned long long)outBase_, (unsigned long long)(tool_ ? tool_->Received() : 0));
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  std::atomic<std::uint32_t> now_;
  devsim::Simulator* sim_ = nullptr;
  CountingPlatform* tool_ = nullptr;
  std::uint64_t inBase_ = 0;   // the device's counts when the tool's port opened
  std::uint64_t outBase_ = 0;
};

}  // namespace vireo::test
