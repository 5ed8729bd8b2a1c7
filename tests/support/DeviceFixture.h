#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "serial/Tcomsocket.h"
#include "support/SharedDeviceClock.h"
#include "support/RecordingHost.h"
#include "upgrade/CommandContext.h"

namespace vireo::test {

// The tool's side (a recording host, the real serial port object, a manual
// clock) and the simulated device on a real pseudo-terminal. The clock is the
// device's too and only moves when the tool sleeps on it, once the device has
// caught up: a 3-second answer time-out passes in a few milliseconds, and a
// busy machine cannot make the device miss it.
class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture() { port_.Clock = &clock_; }
  ~DeviceFixture() override {
    if (sim_) sim_->Stop();
  }

  // Starts the device; the host's port text names its pty.
  void StartDevice(devsim::SimulatorOptions options = {}) {
    options.Clock = clock_.DeviceTime();
    sim_ = std::make_unique<devsim::Simulator>(std::move(options));
    sim_->Start();
    clock_.Attach(*sim_);
    host_.Port = sim_->SlavePath();
  }

  static devsim::SimulatorOptions WithFaults(std::initializer_list<const char*> faults,
                                             devsim::SimulatorOptions options = {}) {
    for (const char* f : faults) options.Faults.push_back(devsim::ParseFault(f));
    return options;
  }

  // The device's record once the tool has gone quiet and every answer due went out.
  devsim::Record StopDevice() {
    sim_->Stop();
    return sim_->Record();
  }

  SharedDeviceClock clock_;
  RecordingHost host_;
  TCOMSocket port_{clock_.ToolPlatform()};
  CommandContext ctx_{host_, port_, clock_};
  std::unique_ptr<devsim::Simulator> sim_;
};

}  // namespace vireo::test
