#pragma once

// The tool's end of the simulator's line, with plain POSIX calls: open the
// slave, set it raw at a speed, write requests, read answers. Reads have a
// generous bound so that a broken simulator fails the test instead of hanging
// it; no test depends on how long anything takes.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
    std::vector<std::uint8_t> bytes;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (bytes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds{fd_, POLLIN, 0};
      if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

 private:
  int fd_ = -1;
};

}  // namespace vireo::devsim::testing
