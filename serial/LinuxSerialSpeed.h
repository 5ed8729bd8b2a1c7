#pragma once

#include <cstdint>

namespace vireo::linux_tty {

// The kernel's arbitrary-speed interface of a terminal (termios2 with BOTHER,
// ioctls TCGETS2 and TCSETS2), for speeds that have no Bnnn code such as
// 14400 or 250000 baud. Kept apart from <termios.h>, whose struct termios the
// kernel's headers define differently (LinuxSerialSpeed.cpp includes only
// those). Each returns 0 or the errno of the failed call.

// Sets the input and the output speed of the open terminal `fd` to `baud`,
// leaving every other setting as it is.
int SetArbitrarySpeed(int fd, std::uint32_t baud);

// The input and output speeds, in baud, that the kernel holds for `fd`.
int ReadSpeeds(int fd, std::uint32_t& inBaud, std::uint32_t& outBaud);

}  // namespace vireo::linux_tty
