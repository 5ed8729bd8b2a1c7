#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ReadWithin.h"

namespace vireo::test {

// A real pseudo-terminal standing in for a serial line: the code under test
// opens Path (the slave side, /dev/pts/N), the test plays the device on the
// master side. The slave is raw from the start, so bytes pass unchanged even
// before anything configures the line, and the pair keeps a slave descriptor
// of its own, so the master never sees the line hang up between two opens.
class PtyPair {
 public:
  PtyPair() {
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Path() const { return path_; }
  int Master() const { return master_; }
  // The terminal's width as a program on the slave side reads it
  // (TIOCGWINSZ); 24 rows. False when it cannot be set.
  bool SetColumns(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
  }
  int Slave() const { return slave_; }

  // The device goes away: the slave side sees a hang-up, and the path is gone.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The device sends bytes.
  void Send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to the pty master failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // What the device received: up to `count` bytes, waiting at most `limit`
  // for them (a guard against a hang, not a measured time).
  std::vector<std::uint8_t> Receive(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return ReadWithin(master_, count, limit);
  }

  // The line settings as the driver holds them.
  termios Settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace vireo::test
