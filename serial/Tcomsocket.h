#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serial/LineTimeCheck.h"
#include "serial/SerialError.h"
#include "serial/TickClock.h"

namespace vireo {

// Line settings, as last read from the driver or about to be written to it.
// Carries what the connection procedure sets and reads back.
struct TDcb {
  std::uint32_t BaudRate = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = 0;    // 0 = none
  std::uint8_t StopBits = 0;  // 0 = one stop bit
  bool fBinary = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  bool fDsrSensitivity = false;
  std::uint8_t fDtrControl = 0;  // 0 = DTR off
  std::uint8_t fRtsControl = 0;  // 0 = RTS off
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  bool fAbortOnError = false;
};

// Time-outs in milliseconds, to be written to the driver.
struct TCommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
};

// Communication status as last reported by the driver.
struct TComStat {
  std::uint32_t Flags = 0;
  std::uint32_t cbInQue = 0;  // received bytes waiting in the input queue
  std::uint32_t cbOutQue = 0;
};

class SerialPlatform;  // the operating system's side, behind one seam (serial/SerialPlatform.h)

// One serial device of the operating system. No operation throws: every one
// reports its outcome as a boolean or a count, and the caller decides what to
// log; LastError() keeps the system's reason of the last failure.
//
// Port names are "COM" and a number (see serial/PortNames.h for the devices
// they map to on Linux). On Linux an absolute device path ("/dev/ttyUSB0",
// "/dev/pts/4") is accepted as well and opened as it stands, with
// PortNumber 0, so that scripts and tests can name any device.
class TCOMSocket {
 public:
  TCOMSocket();
  // With another platform than the system's: a test that makes one step fail.
  explicit TCOMSocket(std::unique_ptr<SerialPlatform> platform);
  ~TCOMSocket();
  TCOMSocket(const TCOMSocket&) = delete;
  TCOMSocket& operator=(const TCOMSocket&) = delete;

  bool SetPortName(const std::string& name);
  bool Open();
  bool Close();
  bool GetState();
  bool SetState();
  bool SetTimeouts();
  bool SetupQueues();
  bool UpdateStatus();
  std::uint32_t InQueue();
  std::uint32_t Read(void* buffer, std::uint32_t count);
  std::uint32_t Write(const void* buffer, std::uint32_t count);
  bool WaitForData(std::uint32_t count, std::uint32_t timeoutMs, std::uint32_t* elapsedMs, std::uint32_t pollMs);
  bool Connect(const std::string& portName, std::uint32_t baudRate);

  bool IsOpen() const;

  // Whether the answers may be checked against the line's time: always with
  // LineTimeCheckSetting On, never with Off. With Auto, when the open line
  // keeps its line time (SerialPlatform::KeepsLineTime, unless LineTimeKept
  // says otherwise) and has not shown since that it does not.
  bool KeepsLineTime() const;

  // An answer came sooner than the line could have carried it, while no
  // earlier answer could still be on its way: this port passes bytes on
  // faster than its speed. KeepsLineTime stays false from now on, across
  // closing and opening the port again, until ForgetLineTimeShown (the next
  // run); a slow answer later changes nothing. Ignored with the setting On.
  // True when this turned the check off.
  bool LineTimeShownNotKept();
  // A new run: nothing shown yet.
  void ForgetLineTimeShown() { lineTimeShownNotKept_ = false; }

  // The name that Open opens: "COM" and PortNumber, or the device path given
  // to SetPortName.
  std::string PortName() const;

  // The reason of the last failed operation (open, a setting, a read or a
  // write, a refused name); Kind None when Connect or Open last succeeded.
  const SerialError& LastError() const { return lastError_; }

  // Public state, as the commands read it (State.BaudRate is logged and used
  // for the line-time estimates).
  std::int32_t PortNumber = 0;
  TDcb State;
  TCommTimeouts Timeouts;
  std::uint32_t InQueueSize = 0;
  std::uint32_t OutQueueSize = 0;
  TComStat Status;

  // The clock of WaitForData; the system clock unless a test injects one.
  // WaitForData pauses between two looks at the queue through the clock's
  // PauseForInput: the system clock blocks on the port and returns as soon as
  // bytes arrive, an injected clock just sleeps on its own (see TickClock).
  TickClock* Clock = &SystemClock();

  // When set and true, WaitForData gives up at once (false, as at its
  // time-out), between two looks at the queue: a program told to end soon
  // (a second Ctrl-C) stops waiting for a device that may never answer.
  std::function<bool()> WaitsEnd;

  // Overrides what the platform says of the line's time: a test sets it for
  // a pseudo-terminal whose far end answers only after the line time, as a
  // device on a real line does. Unset: as the platform says.
  std::optional<bool> LineTimeKept;

  // The setting of the answer check ([Ports] LineTimeCheck, option
  // --line-time-check): learned from the line (Auto), or forced.
  LineTimeCheck LineTimeCheckSetting = LineTimeCheck::Auto;

 private:
  class PortInputWaiter;

  // Keeps the platform's reason when a call failed; returns `ok`.
  bool KeepReason(bool ok);

  std::unique_ptr<SerialPlatform> platform_;
  std::string devicePathName_;  // set when the accepted name is a device path
  SerialError lastError_;
  bool lineTimeShownNotKept_ = false;
};

}  // namespace vireo
