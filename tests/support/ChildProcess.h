#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vireo::test {

// A program running beside the test, for what RunProgram cannot do: read its
// stdout line by line while it runs, send it signals, and wait for its end
// with a bound (a guard against a hang, not a measured time). stderr goes to
// a file, read at the end. Killed if still running when destroyed.
class ChildProcess {
 public:
  // With `pipeStdin`, stdin is a pipe the test writes (WriteStdin) and
  // closes (CloseStdin); else /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errPath,
               bool pipeStdin = false)
      : errPath_(errPath) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    int in[2] = {-1, -1};
    if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      const int none = pipeStdin ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(none, STDIN_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pipeStdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads stdout until a whole line equal to `line` has come; false when the
  // output ended or the bound passed first.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::size_t end;
      while ((end = out_text_.find('\n', scanned_)) != std::string::npos) {
        const std::string found = out_text_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;  // always the start of a line
        if (found == line) return true;
      }
      if (!ReadSome(deadline)) return false;
    }
  }

  // As WaitForLine, for a line that starts with `prefix`; the line, or an
  // empty text.
  std::string WaitForLineStarting(const std::string& prefix, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::size_t end;
      while ((end = out_text_.find('\n', scanned_)) != std::string::npos) {
        const std::string found = out_text_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        if (found.rfind(prefix, 0) == 0) return found;
      }
      if (!ReadSome(deadline)) return {};
    }
  }

  void WriteStdin(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }
  void CloseStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The first line of stdout (vireo-devsim's pty path).
  std::string FirstLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_text_.find('\n') == std::string::npos)
      if (!ReadSome(deadline)) break;
    return out_text_.substr(0, out_text_.find('\n'));
  }

  void Signal(int signal) const { ::kill(pid_, signal); }

  // Whether `signal` is still waiting to be taken by the process, from
  // /proc: a second signal of the same kind sent meanwhile would merge with it.
  bool SignalPending(int signal) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask >> (signal - 1)) & 1ULL) return true;
      }
    }
    return false;
  }

  // Reads the rest of stdout and waits for the end. The exit status, 128 +
  // the signal's number when a signal ended it, -1 when the bound passed.
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (ReadSome(deadline)) {
    }
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        ended_ = true;
        cpu_ = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::usleep(10000);
    }
  }

  const std::string& Out() const { return out_text_; }
  std::string Err() const {
    std::ifstream err(errPath_);
    std::stringstream text;
    text << err.rdbuf();
    return text.str();
  }
  // CPU time the process used, user and system; known after Wait.
  std::chrono::microseconds CpuTime() const { return cpu_; }

 private:
  // False at the end of the output or when the deadline has passed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    out_text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::string errPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool ended_ = false;
  std::string out_text_;
  std::size_t scanned_ = 0;
  std::chrono::microseconds cpu_{0};
};

}  // namespace vireo::test
