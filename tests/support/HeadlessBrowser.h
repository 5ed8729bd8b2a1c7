#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireo::test {

// A real browser (Debian's chromium, headless) driven over the DevTools
// protocol on a pair of pipes (--remote-debugging-pipe: one JSON message a
// NUL), so that a test can open a page once and read its DOM as often as it
// likes while the page lives: what a page shows after a change came by its
// own connection, not by a reload. Every wait is bounded.
class HeadlessBrowser {
 public:
  // The browser's program, or an empty text when none is installed.
  static std::string Program() {
    for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
      if (::access(path, X_OK) == 0) return path;
    return {};
  }

  explicit HeadlessBrowser(const std::string& profileDir) {
    const std::string program = Program();
    int toBrowser[2], fromBrowser[2];
    if (program.empty() || ::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The browser reads fd 3 and writes fd 4: out of the way first, so
      // that neither end lands on the other.
      const int in = ::fcntl(toBrowser[0], F_DUPFD, 10), out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      const int none = ::open("/dev/null", O_RDWR);
      ::dup2(none, STDIN_FILENO);
      ::dup2(none, STDOUT_FILENO);
      ::dup2(none, STDERR_FILENO);
      for (int fd = 5; fd < 64; ++fd) ::close(fd);
      const std::string profile = "--user-data-dir=" + profileDir;
      std::vector<const char*> argv{program.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
                                    "--no-first-run", "--remote-debugging-pipe", profile.c_str(),
                                    "--window-size=1280,900", "about:blank", nullptr};
      ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    to_ = toBrowser[1];
    from_ = fromBrowser[0];
  }
  ~HeadlessBrowser() {
    if (to_ >= 0) ::close(to_);  // the browser ends when its pipe closes
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens `url` in a new tab; false when the browser did not answer.
  bool Open(const std::string& url) {
    const nlohmann::json target = Call("Target.createTarget", {{"url", url}});
    if (!target.contains("targetId")) return false;
    const nlohmann::json attached = Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    if (!attached.contains("sessionId")) return false;
    session_ = attached["sessionId"];
    return true;
  }

  // The value of a JavaScript expression in the open page (null when it
  // threw or the browser did not answer).
  nlohmann::json Evaluate(const std::string& expression) {
    const nlohmann::json result = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    if (!result.contains("result") || result.contains("exceptionDetails")) return nullptr;
    return result["result"].value("value", nlohmann::json());
  }

 private:
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, const std::string& session = {}) {
    if (to_ < 0) return nullptr;
    nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string bytes = message.dump() + '\0';
    if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::size_t end;
      while ((end = received_.find('\0')) != std::string::npos) {
        const nlohmann::json answer = nlohmann::json::parse(received_.substr(0, end), nullptr, false);
        received_.erase(0, end + 1);
        if (answer.is_object() && answer.value("id", -1) == lastId_) return answer.value("result", nlohmann::json());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string received_;
};

}  // namespace vireo::test
