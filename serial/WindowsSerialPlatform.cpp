// The serial port on Windows: the Win32 communications calls on a handle
// opened for synchronous input and output.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"
#include "serial/WindowsSerialError.h"

namespace vireo {

namespace {

class WindowsSerialPlatform final : public SerialPlatform {
 public:
  ~WindowsSerialPlatform() override { Close(); }

  // Windows ports are opened by their COM names only.
  bool IsDevicePathName(std::string_view) const override { return false; }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  // Windows does not tell whether a COM port's bytes cross a line at the
  // speed set: a virtual port (com0com, a network redirector, wine's ports),
  // a USB device of the communications class (usbser.sys) that takes the
  // speed as a setting only, a Bluetooth link all pass them on at once, while
  // usbser.sys also drives USB adapters to a real line. Every port is taken
  // as a line until its answers show otherwise (TCOMSocket::KeepsLineTime).
  bool KeepsLineTime() const override { return IsOpen(); }

  const SerialError& LastError() const override { return error_; }

  // "\\.\COMn" for every number: the plain name "COMn" reaches only COM1 to
  // COM9, the device namespace reaches them all.
  bool Open(const std::string& portName) override {
    Close();
    const std::string device = "\\\\.\\" + portName;
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail("CreateFile", device);
    // DTR and RTS go off at once; the connection's settings keep them off.
    // Ports without modem lines refuse, which changes nothing.
    EscapeCommFunction(handle, CLRDTR);
    EscapeCommFunction(handle, CLRRTS);
    handle_ = handle;
    device_ = device;
    haveState_ = false;
    waitTimeoutsMs_ = kNoWaitTimeouts;
    heldCount_ = 0;
    return true;
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    if (!CloseHandle(handle_)) return Fail("CloseHandle", device_);
    handle_ = INVALID_HANDLE_VALUE;
    heldCount_ = 0;
    return true;
  }

  bool GetState(TDcb& state) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return Fail("GetCommState", device_);
    dcb_ = dcb;
    haveState_ = true;
    state.BaudRate = dcb.BaudRate;
    state.ByteSize = dcb.ByteSize;
    state.Parity = dcb.Parity;
    state.StopBits = dcb.StopBits;
    state.fBinary = dcb.fBinary != 0;
    state.fOutxCtsFlow = dcb.fOutxCtsFlow != 0;
    state.fOutxDsrFlow = dcb.fOutxDsrFlow != 0;
    state.fDsrSensitivity = dcb.fDsrSensitivity != 0;
    state.fDtrControl = static_cast<std::uint8_t>(dcb.fDtrControl);
    state.fRtsControl = static_cast<std::uint8_t>(dcb.fRtsControl);
    state.fOutX = dcb.fOutX != 0;
    state.fInX = dcb.fInX != 0;
    state.fErrorChar = dcb.fErrorChar != 0;
    state.fNull = dcb.fNull != 0;
    state.fAbortOnError = dcb.fAbortOnError != 0;
    return true;
  }

  // Every member that TDcb does not carry (the XON/XOFF limits and
  // characters, fParity, fTXContinueOnXoff, ...) goes back to the driver as
  // GetState read it.
  bool SetState(const TDcb& state) override {
    if (!haveState_) {
      dcb_ = DCB{};
      dcb_.DCBlength = sizeof dcb_;
      if (!GetCommState(handle_, &dcb_)) return Fail("GetCommState", device_);
      haveState_ = true;
    }
    DCB dcb = dcb_;
    dcb.BaudRate = state.BaudRate;
    dcb.ByteSize = state.ByteSize;
    dcb.Parity = state.Parity;
    dcb.StopBits = state.StopBits;
    dcb.fBinary = state.fBinary ? 1 : 0;
    dcb.fOutxCtsFlow = state.fOutxCtsFlow ? 1 : 0;
    dcb.fOutxDsrFlow = state.fOutxDsrFlow ? 1 : 0;
    dcb.fDsrSensitivity = state.fDsrSensitivity ? 1 : 0;
    dcb.fDtrControl = state.fDtrControl & 3u;
    dcb.fRtsControl = state.fRtsControl & 3u;
    dcb.fOutX = state.fOutX ? 1 : 0;
    dcb.fInX = state.fInX ? 1 : 0;
    dcb.fErrorChar = state.fErrorChar ? 1 : 0;
    dcb.fNull = state.fNull ? 1 : 0;
    dcb.fAbortOnError = state.fAbortOnError ? 1 : 0;
    if (!SetCommState(handle_, &dcb)) return Fail("SetCommState", device_);
    dcb_ = dcb;
    return true;
  }

  bool SetTimeouts(const TCommTimeouts& timeouts) override {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    t.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    t.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    t.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    t.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    if (!SetCommTimeouts(handle_, &t)) return Fail("SetCommTimeouts", device_);
    timeouts_ = t;
    waitTimeoutsMs_ = kNoWaitTimeouts;
    return true;
  }

  bool SetupQueues(std::uint32_t inQueueSize, std::uint32_t outQueueSize) override {
    if (!SetupComm(handle_, inQueueSize, outQueueSize)) return Fail("SetupComm", device_);
    return true;
  }

  // Line errors are cleared by the call and not reported. Bytes that a wait
  // has already taken from the driver still count as waiting.
  bool GetStatus(TComStat& status) override {
    DWORD errors = 0;
    COMSTAT comStat{};
    if (!ClearCommError(handle_, &errors, &comStat)) return Fail("ClearCommError", device_);
    status.Flags = 0;
    status.cbInQue = comStat.cbInQue + heldCount_;
    status.cbOutQue = comStat.cbOutQue;
    return true;
  }

  // Asked only for bytes that are queued (TCOMSocket::Read), so ReadFile
  // returns at once whichever read time-outs are in force.
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) override {
    bytesRead = 0;
    if (count == 0) return true;
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (heldCount_ != 0) {
      const std::uint32_t n = count < heldCount_ ? count : heldCount_;
      std::memcpy(bytes, held_.data(), n);
      std::memmove(held_.data(), held_.data() + n, heldCount_ - n);
      heldCount_ -= n;
      bytesRead = n;
      bytes += n;
      count -= n;
      if (count == 0) return true;
    }
    DWORD n = 0;
    if (!ReadFile(handle_, bytes, count, &n, nullptr)) {
      // The bytes already handed over are not lost: they are in the buffer.
      if (bytesRead != 0) return true;
      return Fail("ReadFile", device_);
    }
    bytesRead += n;
    return true;
  }

  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& bytesWritten) override {
    DWORD n = 0;
    const BOOL ok = WriteFile(handle_, buffer, count, &n, nullptr);
    bytesWritten = n;
    if (!ok) return Fail("WriteFile", device_);
    return true;
  }

  // Sleeps on the port until a byte arrives, for at most `maxMs`: a read of
  // one byte with the time-outs (MAXDWORD, MAXDWORD, maxMs), which returns as
  // soon as a byte is there, or empty when none came in time. The byte is
  // held and handed out by the next Read, and counted by GetStatus meanwhile.
  // Every wait takes one byte more from the driver, so a wait for a whole
  // answer (WaitForData) sleeps until each of its bytes has come in turn,
  // never spinning while only part of it has: the driver's count does not
  // grow while a byte is held, so looking at it again would return at once.
  // The read time-outs stay at the wait's values until the next SetTimeouts:
  // Read asks only for queued bytes, so they change nothing there, and the
  // write time-outs are kept as they were set.
  void WaitForInput(std::uint32_t maxMs) override {
    if (maxMs == 0) return;
    if (handle_ == INVALID_HANDLE_VALUE || heldCount_ == held_.size()) {
      // Nothing to block on, or as much held as a caller can want: the queue
      // changes only by a Read, so the time is slept.
      Sleep(maxMs);
      return;
    }
    // MAXDWORD as the constant would mean "return at once" to the driver.
    const DWORD waitMs = maxMs >= MAXDWORD ? MAXDWORD - 1 : maxMs;
    if (waitTimeoutsMs_ != waitMs) {
      COMMTIMEOUTS t = timeouts_;
      t.ReadIntervalTimeout = MAXDWORD;
      t.ReadTotalTimeoutMultiplier = MAXDWORD;
      t.ReadTotalTimeoutConstant = waitMs;
      if (!SetCommTimeouts(handle_, &t)) {
        Sleep(maxMs);
        return;
      }
      waitTimeoutsMs_ = waitMs;
    }
    const DWORD start = GetTickCount();
    DWORD n = 0;
    unsigned char byte = 0;
    if (ReadFile(handle_, &byte, 1, &n, nullptr) && n == 1) {
      held_[heldCount_++] = byte;
      return;
    }
    // A port that fails at once (the device went away) must not make the
    // caller's loop spin: the rest of the time is slept.
    const DWORD spent = GetTickCount() - start;
    if (spent + 1 < maxMs) Sleep(maxMs - spent);
  }

 private:
  static constexpr DWORD kNoWaitTimeouts = 0;

  bool Fail(const char* operation, const std::string& device) {
    const DWORD code = GetLastError();  // before anything else can change it
    error_ = WindowsSerialError(operation, device, code);
    return false;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string device_;
  DCB dcb_{};
  bool haveState_ = false;
  COMMTIMEOUTS timeouts_{};
  DWORD waitTimeoutsMs_ = kNoWaitTimeouts;  // the wait's read time-out in force, 0 for none
  // Bytes that waits took from the driver, in the order they came, ahead of
  // the driver's queue. Never more than the largest answer anyone waits for
  // needs; a full store makes a wait a plain sleep.
  std::array<unsigned char, 4096> held_{};
  std::uint32_t heldCount_ = 0;
  SerialError error_;
};

}  // namespace

std::unique_ptr<SerialPlatform> CreateSerialPlatform() { return std::make_unique<WindowsSerialPlatform>(); }

}  // namespace vireo
