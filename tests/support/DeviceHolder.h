#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vireo::test {

// Another program holding a device open, as a terminal program or a modem
// prober does: a child process running `sleep` with the device as its stdin,
// optionally under an exclusive flock (then no serial port object can open
// it). Killed when destroyed.
class DeviceHolder {
 public:
  DeviceHolder(const std::string& device, bool locked) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
      if (locked && ::flock(0, LOCK_EX | LOCK_NB) != 0) ::_exit(125);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec is done, /proc names the test program (a guard against
    // a hang, not a measured time).
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      std::ifstream in(comm);
      std::string name;
      std::getline(in, name);
      if (name == "sleep") {
        started_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DeviceHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DeviceHolder(const DeviceHolder&) = delete;
  DeviceHolder& operator=(const DeviceHolder&) = delete;

  bool Started() const { return started_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace vireo::test
