#pragma once

// The tool's end of the simulator's line, with plain POSIX calls: open the
// slave, set it raw at a speed, write requests, read answers. Reads have a
// generous bound so that a broken simulator fails the test instead of hanging
// it; no test depends on how long anything takes.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ReadWithin.h"

namespace vireo::devsim::testing {

class ToolSide {
 public:
  ToolSide(const std::string& path, speed_t speed) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcsetattr(fd_, TCSANOW, &settings);
  }
  ~ToolSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  ToolSide(const ToolSide&) = delete;
  ToolSide& operator=(const ToolSide&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  bool Write(const std::vector<std::uint8_t>& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Up to `count` bytes; fewer when the bound passes first.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return vireo::test::ReadWithin(fd_, count, bound);
  }

 private:
  int fd_ = -1;
};

}  // namespace vireo::devsim::testing
