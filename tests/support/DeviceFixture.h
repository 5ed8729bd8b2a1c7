#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devsim/FaultPlan.h"
#include "devsim/Simulator.h"
#include "serial/Tcomsocket.h"
#include "support/ManualClock.h"
#include "support/RecordingHost.h"
#include "upgrade/CommandContext.h"

namespace vireo::test {

// The tool's side (a recording host, the real serial port object, a manual
// clock) and the simulated device on a real pseudo-terminal. The clock only
// moves when the tool sleeps on it, so a 3-second answer time-out passes in a
// few hundred microseconds of real time per poll.
class DeviceFixture : public ::testing::Test {
 protected:
  DeviceFixture() : clock_(0, std::chrono::microseconds(300)) { port_.Clock = &clock_; }
  ~DeviceFixture() override {
    if (sim_) sim_->Stop();
  }

  // Starts the device; the host's port text names its pty.
  void StartDevice(devsim::SimulatorOptions options = {}) {
    sim_ = std::make_unique<devsim::Simulator>(std::move(options));
    sim_->Start();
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

  RecordingHost host_;
  TCOMSocket port_;
  ManualClock clock_;
  CommandContext ctx_{host_, port_, clock_};
  std::unique_ptr<devsim::Simulator> sim_;
};

}  // namespace vireo::test
