#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "serial/SerialError.h"

namespace vireo {

struct TDcb;
struct TCommTimeouts;
struct TComStat;

// The operating system's side of one serial port: the only code that makes
// system calls for TCOMSocket. One implementation per system, chosen by the
// build (LinuxSerialPlatform.cpp; a Windows file can stand beside it). The
// object holds at most one open device.
//
// Each operation returns false (or leaves its count at 0) on failure and
// then keeps the system's reason in LastError(). TCOMSocket checks for a
// closed port itself before it calls anything but Open and Close.
class SerialPlatform {
 public:
  virtual ~SerialPlatform() = default;

  // Whether this system opens `name` as a device path as it stands, beside
  // the COM names.
  virtual bool IsDevicePathName(std::string_view name) const = 0;

  // Opens `portName` ("COM3", or a device path) for exclusive reading and
  // writing, with DTR and RTS off.
  virtual bool Open(const std::string& portName) = 0;
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual bool GetState(TDcb& state) = 0;
  virtual bool SetState(const TDcb& state) = 0;
  virtual bool SetTimeouts(const TCommTimeouts& timeouts) = 0;
  virtual bool SetupQueues(std::uint32_t inQueueSize, std::uint32_t outQueueSize) = 0;
  virtual bool GetStatus(TComStat& status) = 0;

  // Reads up to `count` bytes that are already queued; never waits.
  virtual bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) = 0;
  // Hands `count` bytes to the driver, waiting no longer than the write
  // time-out; a time-out is a success with fewer bytes written.
  virtual bool Write(const void* buffer, std::uint32_t count, std::uint32_t& bytesWritten) = 0;

  // Blocks for at most `maxMs`, returning early when bytes arrive. A port
  // that has hung up or fails makes this a plain sleep, never a busy loop.
  virtual void WaitForInput(std::uint32_t maxMs) = 0;

  // True when the open device's bytes may cross a real line at the speed
  // set, so that an answer can not arrive before the request's bytes and its
  // own have had their line time; the answers can still show otherwise
  // (TCOMSocket::LineTimeShownNotKept). False where it is known that there
  // is no line: a pseudo-terminal passes bytes on the moment they are written.
  virtual bool KeepsLineTime() const { return false; }

  // True once the open device has hung up (an adapter pulled out, the other
  // side of a pseudo-terminal gone): no byte will come on it again.
  virtual bool HungUp() const { return false; }

  virtual const SerialError& LastError() const = 0;
};

// The platform of the system this program was built for.
std::unique_ptr<SerialPlatform> CreateSerialPlatform();

}  // namespace vireo
