#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "serial/SerialPlatform.h"

namespace vireo::test {

// The system's serial platform with one step made to fail, as a driver that
// refuses a setting would: every call goes to the real device except the
// chosen one, which fails with EIO on its n-th call. Counts the status
// looks, so that a test can tell a wait's looks from its pauses.
class FaultyPlatform final : public SerialPlatform {
 public:
  enum class Step { None, GetState, SetState, SetTimeouts, SetupQueues, GetStatus };

  FaultyPlatform(Step failing = Step::None, int onCall = 1)
      : real_(CreateSerialPlatform()), failing_(failing), onCall_(onCall) {}

  std::atomic<int> StatusLooks{0};

  bool IsDevicePathName(std::string_view name) const override { return real_->IsDevicePathName(name); }
  bool Open(const std::string& portName) override { return real_->Open(portName); }
  bool Close() override { return real_->Close(); }
  bool IsOpen() const override { return real_->IsOpen(); }
  bool GetState(TDcb& state) override { return Call(Step::GetState, [&] { return real_->GetState(state); }); }
  bool SetState(const TDcb& state) override { return Call(Step::SetState, [&] { return real_->SetState(state); }); }
  bool SetTimeouts(const TCommTimeouts& t) override {
    return Call(Step::SetTimeouts, [&] { return real_->SetTimeouts(t); });
  }
  bool SetupQueues(std::uint32_t in, std::uint32_t out) override {
    return Call(Step::SetupQueues, [&] { return real_->SetupQueues(in, out); });
  }
  bool GetStatus(TComStat& status) override {
    StatusLooks.fetch_add(1);
    return Call(Step::GetStatus, [&] { return real_->GetStatus(status); });
  }
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& n) override { return real_->Read(buffer, count, n); }
  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& n) override {
    return real_->Write(buffer, count, n);
  }
  void WaitForInput(std::uint32_t maxMs) override { real_->WaitForInput(maxMs); }
  const SerialError& LastError() const override { return injected_ ? error_ : real_->LastError(); }

 private:
  template <typename Real>
  bool Call(Step step, Real real) {
    if (Fails(step)) return false;
    injected_ = false;
    return real();
  }

  bool Fails(Step step) {
    if (step != failing_) return false;
    if (++calls_ < onCall_) return false;
    injected_ = true;
    error_ = SerialError::FromErrno("injected", "", EIO);
    return true;
  }

  std::unique_ptr<SerialPlatform> real_;
  Step failing_;
  int onCall_;
  int calls_ = 0;
  bool injected_ = false;
  SerialError error_;
};

}  // namespace vireo::test
