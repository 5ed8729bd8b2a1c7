/*
 * Creates a pseudo-terminal pair and moves bytes through its master end without waiting. The
 * constructor opens both ends, makes the master non-blocking and sets raw mode; Read and Write
 * then use the master, while Baud asks the slave for the speed set on it. Hangup closes both ends,
 * and -1 in the descriptors marks that state.
 */
#include "devsim/PtyLine.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "serial/LinuxSerialSpeed.h"

namespace vireo::devsim {

namespace {

[[noreturn]] void ThrowErrno(const char* call) {
  throw std::system_error(errno, std::generic_category(), std::string(call) + " failed");
}

void MakeRaw(int fd, const char* which) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) ThrowErrno(which);
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) ThrowErrno(which);
}

struct SpeedName {
  speed_t Code;
  std::uint32_t Baud;
};

// On Linux the B constants are codes rather than baud numbers, so a table has to translate them.
constexpr SpeedName kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

PtyLine::PtyLine() {
  // openpty() is not told the buffer's size, so the array must have ample room for the path.
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) ThrowErrno("openpty()");
  slavePath_ = name;
  try {
    // A program started with exec must not inherit these descriptors: its copies would keep the
    // line open after Hangup().
    for (const int fd : {master_, slave_})
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ThrowErrno("fcntl(FD_CLOEXEC)");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl(O_NONBLOCK)");
    MakeRaw(slave_, "tcsetattr(slave)");
    MakeRaw(master_, "tcsetattr(master)");
  } catch (...) {
    ::close(master_);
    ::close(slave_);
    // The destructor does not run when the constructor throws, so both ends are closed here. The
    // exception already holds its errno.
    throw;
  }
}

PtyLine::~PtyLine() { Hangup(); }

// Can be called twice, as the destructor does after an explicit hang-up. Without the reset to -1,
// the second call could close a descriptor number that the process has since reused.
void PtyLine::Hangup() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = -1;
  slave_ = -1;
}

std::uint32_t PtyLine::Baud() const {
  termios settings{};
  if (::tcgetattr(slave_, &settings) != 0) return 0;
  const speed_t code = ::cfgetospeed(&settings);
  for (const auto& speed : kSpeeds)
    if (speed.Code == code) return speed.Baud;
  // A speed without a code (14400, 250000), set through termios2.
  std::uint32_t inBaud = 0;
  std::uint32_t outBaud = 0;
  return linux_tty::ReadSpeeds(slave_, inBaud, outBaud) == 0 ? outBaud : 0;
}

ssize_t PtyLine::Read(std::uint8_t* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(master_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // EIO: no slave is open. Cannot happen while we hold one, but it must not
    // look like a failure either.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return 0;
    return -1;
  }
}

// May take fewer bytes than size; the caller has to send the rest.
ssize_t PtyLine::Write(const std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(master_, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace vireo::devsim
