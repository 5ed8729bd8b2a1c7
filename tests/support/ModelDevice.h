#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "devsim/DeviceModel.h"
#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"
#include "serial/TickClock.h"

namespace vireo::test {

// The simulated bootloader behind an in-process port, on a manual clock: the
// same device as vireo-devsim, without a pseudo-terminal between them. The
// tool's bytes reach the device as they are written; the device's answers
// reach the tool's input queue when the clock reaches their time. The clock
// moves only when the tool sleeps on it, so a 3-second time-out costs
// nothing. For systems where the simulator's pty cannot reach the test
// process (Windows), and wherever only the bytes matter.
//
//   ModelDevice device(options);
//   TCOMSocket port(device.ToolPlatform());
//   port.Clock = &device;
//   CommandContext ctx{host, port, device};
class ModelDevice final : public TickClock {
 public:
  explicit ModelDevice(devsim::DeviceOptions options = {}) : model_(std::move(options)) {}

  std::unique_ptr<SerialPlatform> ToolPlatform() { return std::make_unique<Port>(*this); }

  const devsim::Record& Record() const { return model_.Record(); }

  std::uint32_t GetTickCount() override { return now_; }
  void Sleep(std::uint32_t ms) override {
    now_ += ms;
    model_.Tick(now_);
    Deliver();
  }

 private:
  class Port final : public SerialPlatform {
   public:
    explicit Port(ModelDevice& device) : device_(device) {}

    bool IsDevicePathName(std::string_view) const override { return false; }
    bool Open(const std::string&) override {
      open_ = true;
      device_.toTool_.clear();  // a new open starts with an empty input queue
      return true;
    }
    bool Close() override {
      open_ = false;
      return true;
    }
    bool IsOpen() const override { return open_; }
    bool GetState(TDcb& state) override {
      state = dcb_;
      return true;
    }
    bool SetState(const TDcb& state) override {
      dcb_ = state;
      return true;
    }
    bool SetTimeouts(const TCommTimeouts&) override { return true; }
    bool SetupQueues(std::uint32_t, std::uint32_t) override { return true; }
    bool GetStatus(TComStat& status) override {
      device_.Deliver();
      status.cbInQue = static_cast<std::uint32_t>(device_.toTool_.size());
      return open_;
    }
    bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) override {
      device_.Deliver();
      auto* out = static_cast<std::uint8_t*>(buffer);
      for (bytesRead = 0; bytesRead < count && !device_.toTool_.empty(); ++bytesRead) {
        out[bytesRead] = device_.toTool_.front();
        device_.toTool_.pop_front();
      }
      return open_;
    }
    bool Write(const void* buffer, std::uint32_t count, std::uint32_t& bytesWritten) override {
      device_.model_.Feed(static_cast<const std::uint8_t*>(buffer), count, device_.now_, dcb_.BaudRate);
      bytesWritten = count;
      return open_;
    }
    // Nothing comes without the clock moving: the caller's pause moves it.
    void WaitForInput(std::uint32_t) override {}
    const SerialError& LastError() const override { return error_; }

   private:
    ModelDevice& device_;
    bool open_ = false;
    TDcb dcb_;
    SerialError error_;
  };

  void Deliver() {
    model_.Tick(now_);
    for (std::uint8_t b : model_.TakeDue(now_)) toTool_.push_back(b);
  }

  devsim::DeviceModel model_;
  std::uint32_t now_ = 1000;
  std::deque<std::uint8_t> toTool_;
};

}  // namespace vireo::test
