// Arbitrary line speeds on Linux through termios2. Only the kernel's own
// terminal headers here: <termios.h> and <sys/ioctl.h> would define struct
// termios a second time.

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

#include "serial/LinuxSerialSpeed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vireo::linux_tty {

namespace {

int Ioctl(int fd, unsigned long request, termios2* settings) {
  int rc;
  do {
    rc = ioctl(fd, request, settings);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? errno : 0;
}

}  // namespace

int SetArbitrarySpeed(int fd, std::uint32_t baud) {
  termios2 settings{};
  if (const int code = Ioctl(fd, TCGETS2, &settings); code != 0) return code;
  // BOTHER for both directions: the speeds are the numbers in c_ispeed and
  // c_ospeed, not codes.
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  return Ioctl(fd, TCSETS2, &settings);
}

int ReadSpeeds(int fd, std::uint32_t& inBaud, std::uint32_t& outBaud) {
  termios2 settings{};
  if (const int code = Ioctl(fd, TCGETS2, &settings); code != 0) return code;
  inBaud = settings.c_ispeed;
  outBaud = settings.c_ospeed;
  return 0;
}

}  // namespace vireo::linux_tty
