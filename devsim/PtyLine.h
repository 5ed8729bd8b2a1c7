#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vireo::devsim {

// The simulated device's end of a serial line: a pseudo-terminal whose slave
// the tool opens as its serial port.
//
// Platform traps this class exists for:
//  - When the last descriptor of a slave closes, the master reads EIO until
//    the slave is opened again, and bytes written meanwhile are lost. The tool
//    closes and reopens its port between the version request and the pages,
//    so the line keeps a slave descriptor of its own for its whole life.
//  - The slave starts in cooked mode (echo, CR/NL mapping): both ends are made
//    raw at once, so nothing is echoed or mangled before the tool sets the line.
//  - Terminal settings belong to the slave, not to a descriptor: the speed the
//    tool sets with tcsetattr on its own descriptor is what tcgetattr on ours
//    reports. A pty has no real speed, so that number is all there is.
class PtyLine {
 public:
  // Throws std::system_error naming the failing call.
  PtyLine();
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  // For poll(): readable when the tool has written, writable when there is room.
  int MasterFd() const { return master_; }

  // The speed the line is set to, in baud; 0 when it is not a standard speed.
  std::uint32_t Baud() const;

  // Both never wait. Bytes read or written, 0 when none could be; -1 with
  // errno on failure.
  ssize_t Read(std::uint8_t* buffer, std::size_t size);
  ssize_t Write(const std::uint8_t* data, std::size_t size);

  // The line goes away, as a USB adapter pulled out: both descriptors close,
  // the kernel hangs up the tool's side (its reads end, its writes fail with
  // EIO) and the slave's path disappears. Nothing can be read or written
  // afterwards.
  void Hangup();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace vireo::devsim
