#include "serial/Tcomsocket.h"

#include <cerrno>
#include <utility>

#include "serial/PortNames.h"
#include "serial/SerialPlatform.h"
#include "base/TextToIntDef.h"

namespace vireo {

// The port as WaitForData's pause blocks on it: the open device, or a plain
// sleep of the socket's clock while the port is closed.
class TCOMSocket::PortInputWaiter final : public InputWaiter {
 public:
  // Holds only a reference, so the waiter must not outlive its socket; WaitForData keeps it as a
  // local.
  explicit PortInputWaiter(TCOMSocket& socket) : socket_(socket) {}
  void WaitForInput(std::uint32_t maxMs) override {
    if (socket_.IsOpen()) {
      socket_.platform_->WaitForInput(maxMs);
    } else {
      socket_.Clock->Sleep(maxMs);
    }
  }

 private:
  TCOMSocket& socket_;
};

TCOMSocket::TCOMSocket() : TCOMSocket(CreateSerialPlatform()) {}

TCOMSocket::TCOMSocket(std::unique_ptr<SerialPlatform> platform) : platform_(std::move(platform)) {}

TCOMSocket::~TCOMSocket() {
  if (IsOpen()) Close();
}

bool TCOMSocket::IsOpen() const { return platform_->IsOpen(); }

bool TCOMSocket::KeepsLineTime() const {
  switch (LineTimeCheckSetting) {
    case LineTimeCheck::On: return true;
    case LineTimeCheck::Off: return false;
    case LineTimeCheck::Auto: break;
  }
  // On and Off decide alone. Under Auto, an observed early answer outweighs everything, then a
  // value set in LineTimeKept, and only then the platform, which counts only while the port is
  // open.
  return !lineTimeShownNotKept_ && LineTimeKept.value_or(platform_->IsOpen() && platform_->KeepsLineTime());
}

// Under Auto, true comes back only from the call that changes the verdict, so a caller can react
// to the change once; later calls find the mark already set and return false. Neither Open nor
// Connect clears the mark.
bool TCOMSocket::LineTimeShownNotKept() {
  if (LineTimeCheckSetting == LineTimeCheck::On) return false;
  const bool wasKept = KeepsLineTime();
  lineTimeShownNotKept_ = true;
  return wasKept;
}

std::string TCOMSocket::PortName() const {
  return devicePathName_.empty() ? PortNameOf(PortNumber) : devicePathName_;
}

bool TCOMSocket::KeepReason(bool ok) {
  // Copied only on failure; a success leaves an older reason in place, which is why Open and
  // Connect clear it first.
  if (!ok) lastError_ = platform_->LastError();
  return ok;
}

bool TCOMSocket::SetPortName(const std::string& name) {
  if (IsOpen()) {
    lastError_ = SerialError::Make(SerialFailure::Busy, "rename", PortName(), "the port is open");
    return false;
  }
  if (platform_->IsDevicePathName(name)) {
    devicePathName_ = name;
    // A path name and a number exclude each other: PortName prefers the path whenever it is not
    // empty.
    PortNumber = 0;
    return true;
  }
  // A name without the prefix is refused before anything changes, so the previous name stays. A
  // name such as "COM0" fails further down, after the old path is cleared and the number has
  // become 0.
  if (name.size() < kPortNamePrefix.size() || name.compare(0, kPortNamePrefix.size(), kPortNamePrefix) != 0) {
    lastError_ = SerialError::Make(SerialFailure::InvalidName, "name", name, "not a port name");
    return false;
  }
  devicePathName_.clear();
  PortNumber = TextToIntDef(std::string_view(name).substr(kPortNamePrefix.size()), 0);
  if (PortNumber == 0) {
    lastError_ = SerialError::Make(SerialFailure::InvalidName, "name", name, "not a port name");
  }
  return PortNumber != 0;
}

bool TCOMSocket::Open() {
  Close();
  // Cleared after Close, so a failing close is not taken for the reason of this open.
  lastError_ = {};
  return KeepReason(platform_->Open(PortName()));
}

bool TCOMSocket::Close() {
  if (!IsOpen()) return true;
  return KeepReason(platform_->Close());
}

bool TCOMSocket::GetState() { return IsOpen() && KeepReason(platform_->GetState(State)); }

bool TCOMSocket::SetState() { return IsOpen() && KeepReason(platform_->SetState(State)); }

bool TCOMSocket::SetTimeouts() { return IsOpen() && KeepReason(platform_->SetTimeouts(Timeouts)); }

bool TCOMSocket::SetupQueues() { return IsOpen() && KeepReason(platform_->SetupQueues(InQueueSize, OutQueueSize)); }

// Line errors (framing, overrun, parity, break) are never reported: the
// protocol's checksums and time-outs catch what they spoil.
bool TCOMSocket::UpdateStatus() { return IsOpen() && KeepReason(platform_->GetStatus(Status)); }

std::uint32_t TCOMSocket::InQueue() {
  if (!IsOpen() || !UpdateStatus()) return 0;
  return Status.cbInQue;
}

std::uint32_t TCOMSocket::Read(void* buffer, std::uint32_t count) {
  if (!IsOpen() || buffer == nullptr || count == 0) return 0;
  // The request is cut to what is already queued, so the read does not wait: with 3 bytes queued
  // and `count` 8, it asks for 3.
  std::uint32_t n = InQueue();
  if (n == 0) return 0;
  if (n > count) n = count;
  std::uint32_t bytesRead = 0;
  return KeepReason(platform_->Read(buffer, n, bytesRead)) ? bytesRead : 0;
}

std::uint32_t TCOMSocket::Write(const void* buffer, std::uint32_t count) {
  if (!IsOpen() || buffer == nullptr || count == 0) return 0;
  std::uint32_t bytesWritten = 0;
  // A time-out counts as success and returns the smaller number written; a failure returns 0
  // whatever count the platform left.
  return KeepReason(platform_->Write(buffer, count, bytesWritten)) ? bytesWritten : 0;
}

// The clock is read before every look at the queue, so bytes that arrive
// during the last pause are not taken once the time-out has passed; the
// differences are unsigned 32-bit, so a wait across the wrap of the tick
// counter still lasts its full time-out.
bool TCOMSocket::WaitForData(std::uint32_t count, std::uint32_t timeoutMs, std::uint32_t* elapsedMs,
                             std::uint32_t pollMs) {
  PortInputWaiter port(*this);
  const std::uint32_t start = Clock->GetTickCount();
  for (;;) {
    const std::uint32_t now = Clock->GetTickCount();
    if (static_cast<std::uint32_t>(now - start) >= timeoutMs) return false;
    if (InQueue() >= count) {
      if (elapsedMs != nullptr) *elapsedMs = now - start;
      return true;
    }
    if (WaitsEnd && WaitsEnd()) return false;
    // A device that hung up sends nothing more: waiting out the time-out
    // would only delay the word that it is gone.
    if (IsOpen() && platform_->HungUp()) {
      lastError_ = SerialError::FromErrno("read", PortName(), EIO);
      return false;
    }
    Clock->PauseForInput(pollMs, port);
  }
}

bool TCOMSocket::Connect(const std::string& portName, std::uint32_t baudRate) {
  lastError_ = {};
  // SetPortName refuses while the port is open, so an open port must be closed before it is
  // connected again. GetState fills State first, so that fields not set below keep the driver's
  // values.
  if (!SetPortName(portName) || !Open() || !GetState()) return false;

  // Sets 8 data bits, no parity and one stop bit, in the coding of the Win32 DCB, with DTR, RTS
  // and all flow control off, so that any byte value passes as data.
  State.BaudRate = baudRate;
  State.ByteSize = 8;
  State.Parity = 0;
  State.StopBits = 0;
  State.fDtrControl = 0;
  State.fRtsControl = 0;
  State.fOutxCtsFlow = false;
  State.fOutxDsrFlow = false;
  State.fDsrSensitivity = false;
  State.fAbortOnError = false;
  State.fBinary = true;
  State.fOutX = false;
  State.fInX = false;
  State.fErrorChar = false;
  State.fNull = false;

  InQueueSize = 1024;
  OutQueueSize = 1024;

  // By the Win32 rule for these fields, a write may take 10 ms a byte plus 100 ms: 740 ms for 64
  // bytes.
  Timeouts.ReadIntervalTimeout = 100;
  Timeouts.ReadTotalTimeoutMultiplier = 10;
  Timeouts.ReadTotalTimeoutConstant = 100;
  Timeouts.WriteTotalTimeoutMultiplier = 10;
  Timeouts.WriteTotalTimeoutConstant = 100;

  // The closing GetState reads back the speed the driver really set.
  return SetState() && SetupQueues() && SetTimeouts() && GetState();
}

}  // namespace vireo
