#pragma once

#include <memory>
#include <string>

namespace vireo {

// The lock of a device run on one serial port, held from before the first
// connection to after the last close. An upgrade closes its port after the
// version exchange and opens it again at 115200 baud; the port's exclusive
// open cannot cover that moment, this lock does: every run of this program
// (the command line on one port or on many, the window) takes it first, so no
// second run can take the device in the gap and talk to the same bootloader.
//
// Linux: a lock file in /tmp named after the device number of the port's
// device and that device's incarnation (so /dev/ttyUSB0 and its
// /dev/serial/by-id/... link are one lock, while an adapter plugged in again,
// or a new pty that got the number of a closed one, is another device with a
// lock of its own: a run still holding the old device's lock does not refuse
// it). Locked with flock; created readable and writable by every user
// whatever the umask; anything but a regular file at that path is refused at
// once. The holder writes its process id into the file and removes the file
// when it lets go. Windows: a named mutex per COM port, beside a named
// mapping that holds the holder's process id. Either goes with the process,
// however it ends.
class PortLock {
 public:
  PortLock();
  ~PortLock();
  PortLock(PortLock&&) noexcept;
  PortLock& operator=(PortLock&&) noexcept;

  // Takes the lock of the device that port `portName` opens, without
  // waiting. False when it cannot be taken (another run holds it, or the
  // lock itself is refused), with the reason in Why(). A name that opens no
  // device (a wrong name, an adapter not plugged in) has nothing to lock:
  // true, with nothing held; its connection then fails and says why.
  bool Take(const std::string& portName);
  // Lets the lock go; nothing when none is held.
  void Release();
  bool Held() const { return held_ != nullptr; }

  // Why the last Take failed, to follow "port COM3 is": "held by another
  // Vireo Boot Loader run: PID 812 (/tmp/...)" (without the PID when the
  // holder has not written it yet), "refused: its lock file ... is not a
  // regular file (remove it)".
  const std::string& Why() const { return why_; }

 private:
  struct Holding;
  std::unique_ptr<Holding> held_;
  std::string why_;
};

// The device that port `portName` opens, as one text for every name of it
// while it lives (Linux: its device number and incarnation, "188:0 sys5237",
// another text once the device is made again; Windows: "COM3"); an empty
// text when the name opens no device.
std::string PortDeviceKey(const std::string& portName);

// Where the lock of that device lives: the lock file's path on Linux, the
// mutex's name on Windows; an empty text when the name opens no device.
std::string PortLockName(const std::string& portName);

}  // namespace vireo
