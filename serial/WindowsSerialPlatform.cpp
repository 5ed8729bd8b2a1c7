// The serial port on Windows: the Win32 communications calls on a handle
// opened for synchronous input and output.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>

#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"

namespace vireo {

namespace {

// The system's text for an error code, without its line end.
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length != 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

SerialFailure KindOfError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
      return SerialFailure::NoSuchDevice;
    // The port is opened without sharing: a second open is refused with
    // "access denied", so that is what another program holding it looks like.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return SerialFailure::Busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return SerialFailure::NotATerminal;
    case ERROR_INVALID_PARAMETER:
      return SerialFailure::UnsupportedSetting;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
      return SerialFailure::Disconnected;
    default:
      return SerialFailure::Other;
  }
}

SerialError FromWindowsError(std::string operation, std::string device, DWORD code) {
  return SerialError{KindOfError(code), std::move(operation), std::move(device), static_cast<int>(code),
                     SystemMessage(code)};
}

class WindowsSerialPlatform final : public SerialPlatform {
 public:
  ~WindowsSerialPlatform() override { Close(); }

  // Windows ports are opened by their COM names only.
  bool IsDevicePathName(std::string_view) const override { return false; }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }
  // A COM port's bytes cross the line at the speed set.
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
    peeked_ = false;
    return true;
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    if (!CloseHandle(handle_)) return Fail("CloseHandle", device_);
    handle_ = INVALID_HANDLE_VALUE;
    peeked_ = false;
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

  // Line errors are cleared by the call and not reported. A byte that a wait
  // has already taken from the driver still counts as waiting.
  bool GetStatus(TComStat& status) override {
    DWORD errors = 0;
    COMSTAT comStat{};
    if (!ClearCommError(handle_, &errors, &comStat)) return Fail("ClearCommError", device_);
    status.Flags = 0;
    status.cbInQue = comStat.cbInQue + (peeked_ ? 1u : 0u);
    status.cbOutQue = comStat.cbOutQue;
    return true;
  }

  // Asked only for bytes that are queued (TCOMSocket::Read), so ReadFile
  // returns at once whichever read time-outs are in force.
  bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) override {
    bytesRead = 0;
    if (count == 0) return true;
    auto* bytes = static_cast<unsigned char*>(buffer);
    if (peeked_) {
      bytes[0] = peekedByte_;
      peeked_ = false;
      bytesRead = 1;
      ++bytes;
      --count;
      if (count == 0) return true;
    }
    DWORD n = 0;
    if (!ReadFile(handle_, bytes, count, &n, nullptr)) {
      // The byte already handed over is not lost: it is in the buffer.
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
  // kept and handed out by the next Read, and counted by GetStatus meanwhile.
  // The read time-outs stay at the wait's values until the next SetTimeouts:
  // Read asks only for queued bytes, so they change nothing there, and the
  // write time-outs are kept as they were set.
  void WaitForInput(std::uint32_t maxMs) override {
    if (handle_ == INVALID_HANDLE_VALUE || peeked_) return;
    if (maxMs == 0) return;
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
      peekedByte_ = byte;
      peeked_ = true;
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
    error_ = FromWindowsError(operation, device, code);
    return false;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string device_;
  DCB dcb_{};
  bool haveState_ = false;
  COMMTIMEOUTS timeouts_{};
  DWORD waitTimeoutsMs_ = kNoWaitTimeouts;  // the wait's read time-out in force, 0 for none
  bool peeked_ = false;
  unsigned char peekedByte_ = 0;
  SerialError error_;
};

}  // namespace

std::unique_ptr<SerialPlatform> CreateSerialPlatform() { return std::make_unique<WindowsSerialPlatform>(); }

}  // namespace vireo
