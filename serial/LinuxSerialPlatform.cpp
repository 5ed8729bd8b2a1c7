// The serial port on Linux: termios, a few tty ioctls, flock and epoll.

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "serial/LinuxSerialSpeed.h"
#include "serial/PortNames.h"
#include "serial/SerialPlatform.h"
#include "serial/Tcomsocket.h"

namespace vireo {

namespace {

struct SpeedCode {
  std::uint32_t Baud;
  speed_t Code;
};

constexpr std::array<SpeedCode, 30> kSpeeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

bool SpeedCodeOf(std::uint32_t baud, speed_t& code) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.Baud == baud) {
      code = s.Code;
      return true;
    }
  }
  return false;
}

std::uint32_t BaudOf(speed_t code) {
  for (const SpeedCode& s : kSpeeds) {
    if (s.Code == code) return s.Baud;
  }
  return 0;
}

// Pseudo-terminals, and some USB adapters, have no modem lines or no serial
// driver settings; they answer those calls with ENOTTY or EINVAL.
bool IsNotSupported(int code) { return code == ENOTTY || code == EINVAL; }

int IoctlRetry(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

class LinuxSerialPlatform final : public SerialPlatform {
 public:
  ~LinuxSerialPlatform() override { Close(); }

  bool IsDevicePathName(std::string_view name) const override { return vireo::IsDevicePathName(name); }

  bool IsOpen() const override { return fd_ >= 0; }

  const SerialError& LastError() const override { return error_; }

  bool Open(const std::string& portName) override {
    Close();
    const std::string device = DevicePathForPortName(portName);
    if (device.empty()) {
      return Fail(SerialError::Make(SerialFailure::NoSuchDevice, "open", portName, "no serial device has this name"));
    }
    // Non-blocking, so that neither the open (waiting for carrier) nor a read
    // ever waits on the line; the waits are ours (Write, WaitForInput).
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(SerialError::FromErrno("open", device, errno));

    // Exclusive use by both conventions: other serial tools honour either the
    // tty's exclusive flag or an flock on the device, and TIOCEXCL does not
    // stop root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      ::close(fd);
      SerialError e = SerialError::FromErrno("flock", device, code);
      if (code == EWOULDBLOCK) e.Text = "the port is in use by another program";
      return Fail(std::move(e));
    }
    if (::ioctl(fd, TIOCEXCL) != 0 && !IsNotSupported(errno)) {
      return FailOpen(fd, SerialError::FromErrno("TIOCEXCL", device, errno));
    }

    int lines = TIOCM_DTR | TIOCM_RTS;
    if (IoctlRetry(fd, TIOCMBIC, &lines) != 0 && !IsNotSupported(errno)) {
      return FailOpen(fd, SerialError::FromErrno("TIOCMBIC", device, errno));
    }

    // USB adapters otherwise hold a short answer in their buffer for up to
    // 16 ms before they pass it on, which every page of a transfer would pay.
    // A driver that refuses, or a user who may not ask, costs only that time.
    serial_struct serial{};
    if (IoctlRetry(fd, TIOCGSERIAL, &serial) == 0) {
      serial.flags |= ASYNC_LOW_LATENCY;
      IoctlRetry(fd, TIOCSSERIAL, &serial);
    }

    // Edge-triggered, so that bytes already queued, or a hang-up, do not
    // wake every later wait at once: each wait ends at the next arrival.
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return FailOpen(fd, SerialError::FromErrno("epoll_create1", device, errno));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      const int code = errno;
      ::close(epollFd);
      epollFd = -1;
      // A file that cannot be waited on (not a tty: the settings will fail
      // next) is left to plain sleeps.
      if (code != EPERM) return FailOpen(fd, SerialError::FromErrno("epoll_ctl", device, code));
    }

    fd_ = fd;
    epollFd_ = epollFd;
    device_ = device;
    hungUp_ = false;
    lost_ = false;
    keepsLineTime_ = !PassesBytesAtOnce(fd);
    timeouts_ = TCommTimeouts{};
    return true;
  }

  // Linux releases the descriptor even when close() reports an error, so the
  // port is closed either way; the error is still reported.
  bool Close() override {
    if (fd_ < 0) return true;
    // Both locks go before the descriptor: a pseudo-terminal keeps its
    // exclusive flag while its other side stays open, and the next open of
    // the same port (the upgrade reopens it at a new speed) must succeed.
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    if (epollFd_ >= 0) ::close(epollFd_);
    const int rc = ::close(fd_);
    const int code = errno;
    fd_ = -1;
    epollFd_ = -1;
    if (rc != 0 && code != EINTR) return Fail(SerialError::FromErrno("close", device_, code));
    return true;
  }

  bool GetState(TDcb& state) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return Fail(SerialError::FromErrno("tcgetattr", device_, errno));
    // A Bnnn code gives its speed; a speed set without one (BOTHER) is the
    // kernel's number.
    state.BaudRate = BaudOf(::cfgetospeed(&t));
    std::uint32_t inBaud = 0;
    std::uint32_t outBaud = 0;
    if (state.BaudRate == 0 && linux_tty::ReadSpeeds(fd_, inBaud, outBaud) == 0) state.BaudRate = outBaud;
    switch (t.c_cflag & CSIZE) {
      case CS5: state.ByteSize = 5; break;
      case CS6: state.ByteSize = 6; break;
      case CS7: state.ByteSize = 7; break;
      default: state.ByteSize = 8; break;
    }
    if ((t.c_cflag & PARENB) == 0) {
      state.Parity = 0;
    } else if ((t.c_cflag & CMSPAR) != 0) {
      state.Parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;  // mark, space
    } else {
      state.Parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;  // odd, even
    }
    state.StopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;
    state.fBinary = (t.c_lflag & (ICANON | ISIG | IEXTEN | ECHO)) == 0 && (t.c_oflag & OPOST) == 0 &&
                    (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    state.fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    state.fOutxDsrFlow = false;
    state.fDsrSensitivity = false;
    state.fOutX = (t.c_iflag & IXON) != 0;
    state.fInX = (t.c_iflag & IXOFF) != 0;
    state.fErrorChar = (t.c_iflag & PARMRK) != 0;
    state.fNull = false;
    state.fAbortOnError = false;
    int lines = 0;
    const bool haveLines = IoctlRetry(fd_, TIOCMGET, &lines) == 0;
    state.fDtrControl = haveLines && (lines & TIOCM_DTR) != 0 ? 1 : 0;
    state.fRtsControl = state.fOutxCtsFlow ? 2 : (haveLines && (lines & TIOCM_RTS) != 0 ? 1 : 0);
    return true;
  }

  bool SetState(const TDcb& state) override {
    // 0 baud is no speed: on a terminal it hangs the line up.
    if (state.BaudRate == 0) {
      return Fail(SerialError{SerialFailure::UnsupportedSetting, "set speed", device_, EINVAL,
                              "no such speed: 0 baud"});
    }
    // A speed without a Bnnn code goes through the arbitrary-speed interface
    // after the other settings.
    speed_t speed = 0;
    const bool standardSpeed = SpeedCodeOf(state.BaudRate, speed);
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return Fail(SerialError::FromErrno("tcgetattr", device_, errno));

    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (state.ByteSize) {
      case 5: t.c_cflag |= CS5; break;
      case 6: t.c_cflag |= CS6; break;
      case 7: t.c_cflag |= CS7; break;
      case 8: t.c_cflag |= CS8; break;
      default:
        return Fail(SerialError{SerialFailure::UnsupportedSetting, "set byte size", device_, EINVAL,
                                "no such byte size: " + std::to_string(state.ByteSize)});
    }
    switch (state.Parity) {
      case 0: break;
      case 1: t.c_cflag |= PARENB | PARODD; break;
      case 2: t.c_cflag |= PARENB; break;
      case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case 4: t.c_cflag |= PARENB | CMSPAR; break;
      default:
        return Fail(SerialError{SerialFailure::UnsupportedSetting, "set parity", device_, EINVAL,
                                "no such parity: " + std::to_string(state.Parity)});
    }
    if (state.StopBits == 2) {
      t.c_cflag |= CSTOPB;
    } else if (state.StopBits != 0) {
      return Fail(SerialError{SerialFailure::UnsupportedSetting, "set stop bits", device_, EINVAL,
                              "no such stop bits setting: " + std::to_string(state.StopBits)});
    }
    if (state.fOutxCtsFlow || state.fRtsControl == 2) t.c_cflag |= CRTSCTS;
    // No modem control: the bootloader's programmers do not drive DCD.
    t.c_cflag |= CLOCAL | CREAD;

    t.c_iflag &= ~(IXON | IXOFF | IXANY | PARMRK | INPCK);
    if (state.fOutX) t.c_iflag |= IXON;
    if (state.fInX) t.c_iflag |= IXOFF;
    if (state.fErrorChar) t.c_iflag |= PARMRK;
    if (state.Parity != 0) t.c_iflag |= INPCK;
    if (state.fBinary) {
      // Every byte passes unchanged both ways: no line editing, no echo, no
      // CR/LF translation, no stripping, and a break or a null byte is kept.
      t.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | IMAXBEL);
      t.c_oflag &= ~OPOST;
      t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    }
    if (standardSpeed) {
      // The input speed follows the output speed (CIBAUD 0), also after an
      // arbitrary input speed set before.
      t.c_cflag &= ~CIBAUD;
      ::cfsetispeed(&t, speed);
      ::cfsetospeed(&t, speed);
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Fail(SerialError::FromErrno("tcsetattr", device_, errno));
    if (!standardSpeed && !SetArbitrarySpeed(state.BaudRate)) return false;

    return SetModemLine(TIOCM_DTR, state.fDtrControl != 0) &&
           SetModemLine(TIOCM_RTS, state.fRtsControl == 1);
  }

  // Kept for Write; Linux has no driver-side read time-outs, and reads never
  // wait anyway.
  bool SetTimeouts(const TCommTimeouts& timeouts) override {
    timeouts_ = timeouts;
    return true;
  }

  // The tty layer sizes its own buffers; the request is a hint.
  bool SetupQueues(std::uint32_t, std::uint32_t) override { return true; }

  bool GetStatus(TComStat& status) override {
    int queued = 0;
    if (IoctlRetry(fd_, FIONREAD, &queued) != 0) return Fail(SerialError::FromErrno("FIONREAD", device_, errno));
    int pending = 0;
    if (IoctlRetry(fd_, TIOCOUTQ, &pending) != 0) pending = 0;
    status.Flags = 0;
    status.cbInQue = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    status.cbOutQue = pending > 0 ? static_cast<std::uint32_t>(pending) : 0;
    return true;
  }

  bool Read(void* buffer, std::uint32_t count, std::uint32_t& bytesRead) override {
    bytesRead = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) {
        bytesRead = static_cast<std::uint32_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return Fail(SerialError::FromErrno("read", device_, errno));
    }
  }

  bool Write(const void* buffer, std::uint32_t count, std::uint32_t& bytesWritten) override {
    using Clock = std::chrono::steady_clock;
    bytesWritten = 0;
    const std::uint64_t limitMs =
        std::uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * count + timeouts_.WriteTotalTimeoutConstant;
    // As on the Windows driver, two zero write time-outs mean no limit.
    const bool limited = timeouts_.WriteTotalTimeoutMultiplier != 0 || timeouts_.WriteTotalTimeoutConstant != 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (bytesWritten < count) {
      const ssize_t n = ::write(fd_, bytes + bytesWritten, count - bytesWritten);
      if (n > 0) {
        bytesWritten += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(SerialError::FromErrno("write", device_, errno));
      int waitMs = -1;
      if (limited) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;  // the write time-out: fewer bytes written
        waitMs = static_cast<int>(std::min<long long>(left, 1000 * 1000));
      }
      pollfd p{fd_, POLLOUT, 0};
      const int rc = ::poll(&p, 1, waitMs);
      if (rc < 0 && errno != EINTR) return Fail(SerialError::FromErrno("poll", device_, errno));
      if (rc > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Fail(SerialError::FromErrno("write", device_, EIO));
      }
    }
    return true;
  }

  void WaitForInput(std::uint32_t maxMs) override {
    if (fd_ < 0 || epollFd_ < 0 || hungUp_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(maxMs));
      return;
    }
    epoll_event event{};
    const int rc = ::epoll_wait(epollFd_, &event, 1, static_cast<int>(std::min<std::uint32_t>(maxMs, 0x7FFFFFFF)));
    if (rc < 0 && errno != EINTR) {
      // Never reached with a valid descriptor; sleep so the caller's loop
      // cannot spin.
      hungUp_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(maxMs));
    } else if (rc > 0 && (event.events & (EPOLLHUP | EPOLLERR)) != 0) {
      // An adapter pulled out, or the other side of a pseudo-terminal gone:
      // no byte will come, and later waits become plain sleeps.
      hungUp_ = true;
      lost_ = true;
    }
  }

 private:
  bool Fail(SerialError error) {
    error_ = std::move(error);
    return false;
  }

  bool FailOpen(int fd, SerialError error) {
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return Fail(std::move(error));
  }

  // A speed without a Bnnn code (14400, 250000): the driver takes it, or
  // refuses it, or sets another one; only the first is a success, so that a
  // transfer never runs at a speed nobody asked for.
  bool SetArbitrarySpeed(std::uint32_t baud) {
    const std::string asked = std::to_string(baud) + " baud";
    if (const int code = linux_tty::SetArbitrarySpeed(fd_, baud); code != 0) {
      SerialError e = SerialError::FromErrno("TCSETS2", device_, code);
      e.Text = "the driver does not take the speed " + asked + " (" + e.Text + ")";
      if (code == ENOTTY || code == EINVAL) e.Kind = SerialFailure::UnsupportedSetting;
      return Fail(std::move(e));
    }
    std::uint32_t inBaud = 0;
    std::uint32_t outBaud = 0;
    if (const int code = linux_tty::ReadSpeeds(fd_, inBaud, outBaud); code != 0) {
      return Fail(SerialError::FromErrno("TCGETS2", device_, code));
    }
    // Drivers round to what their clock divides down to; a UART still reads
    // a line within 2 % of its own speed. Anything further off is another
    // speed (a driver without arbitrary speeds falls back to 9600).
    const auto off = [baud](std::uint32_t got) {
      return static_cast<std::uint64_t>(got > baud ? got - baud : baud - got) * 50 > baud;
    };
    if (off(outBaud) || off(inBaud)) {
      return Fail(SerialError{SerialFailure::UnsupportedSetting, "set speed", device_, EINVAL,
                              "the driver does not take the speed " + asked + " (it set " +
                                  std::to_string(outBaud) + " baud)"});
    }
    return true;
  }

  bool HungUp() const override { return fd_ >= 0 && lost_; }

  bool KeepsLineTime() const override { return fd_ >= 0 && keepsLineTime_; }

  // Bytes pass at once, whatever speed is set, on the slave side of a Unix 98
  // pseudo-terminal (/dev/pts/N, majors 136 to 143): there is no line at all,
  // and its answers need not show it. Every other tty is taken as a line
  // until its answers show otherwise (TCOMSocket::KeepsLineTime): a USB
  // device of the communications class (/dev/ttyACMn) may take the speed as
  // a setting only and answer at the speed of USB, or be an adapter to a
  // real line.
  static bool PassesBytesAtOnce(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return true;  // no line to speak of
    const unsigned int kind = major(info.st_rdev);
    return kind >= 136 && kind <= 143;
  }

  bool SetModemLine(int line, bool on) {
    if (IoctlRetry(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && !IsNotSupported(errno)) {
      return Fail(SerialError::FromErrno(on ? "TIOCMBIS" : "TIOCMBIC", device_, errno));
    }
    return true;
  }

  int fd_ = -1;
  int epollFd_ = -1;
  bool hungUp_ = false;
  bool lost_ = false;  // a hang-up seen (not a failing wait)
  bool keepsLineTime_ = false;
  std::string device_;
  TCommTimeouts timeouts_;
  SerialError error_;
};

}  // namespace

std::unique_ptr<SerialPlatform> CreateSerialPlatform() { return std::make_unique<LinuxSerialPlatform>(); }

}  // namespace vireo
