// A production station (vireo-boot --watch) on a fixture of simulated boards.
//
// 1. Throughput: 4 ports, 25 boards each put on one after the other (a board
//    gap of silence between two, while one is taken out and the next put
//    in), each board answering only after the bytes' time on a real line
//    (line-time emulation). Boards per hour against the ideal: the line
//    time of each board's own upgrade (the bytes its record shows, 10 bits a
//    byte, at the speed in force, the station's extra version requests left
//    out) plus the gaps between boards. The goal: at least 0.95 of the ideal.
// 2. Idle: the CPU time (getrusage of the child) a station uses waiting on 8
//    ports where no board ever answers (answer trigger), and on 8 port paths
//    that never appear (plug trigger). The goal: at most 1% of one core.
//
// 3. With the line's database: when VIREO_BENCH_DB names one (its password in
//    VIREO_DB_PASSWORD), the throughput runs again, each board's record going
//    to the database through a journal and each board getting a serial number
//    from a counter there (--db, --serial): the same goal, in the same run.
//
// 4. With the station's page: when VIREO_BENCH_PAGE=1, the throughput runs
//    again with --serve on loopback, once with a browser's stream open alone
//    and once with strangers at the page besides: 40 connections that send
//    nothing, 10 that send a byte a second, and 2 that pipeline requests near
//    8 KiB under another site's name, each opened again as soon as the page
//    closes it. The goal: the boards' rate within 0.5% of the calm run's.
//
//   build/release/bench/station_throughput [BOARDS [GAP_MS [IDLE_SECONDS [FLASH_KIB [START_SPEED]]]]]
//   (defaults 25 boards, 2000 ms, 60 s, a 64 KiB flash region in 256-byte pages,
//   the version exchange and the probes at 115200 baud; the pages go at 115200)
//
// Besides the ratio, the station's own time a board: the wall time beyond
// the ideal (the line time and the gaps), per board of a port. The station
// run is the vireo-boot built beside this bench, or the one VIREO_BENCH_BOOT
// names (an older build, measured against the same simulated boards):
//   VIREO_BENCH_BOOT=/tmp/old/build/release/cli/vireo-boot build/release/bench/station_throughput 12 2000 3 64
//
// A database for it: scripts/throwaway-postgres.sh start DIR; source DIR/env;
// VIREO_BENCH_DB=$VIREO_TEST_DB VIREO_DB_PASSWORD=$VIREO_TEST_DB_PASSWORD build/release/bench/station_throughput

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devsim/Simulator.h"
#include "upgrade/BootFrame.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/PackageWriter.h"

namespace {

constexpr std::uint32_t kPageSize = 256;

struct Child {
  pid_t Pid = -1;
  std::chrono::steady_clock::time_point Start;
};

struct Ended {
  double WallSeconds = 0;
  double CpuSeconds = 0;
  int Status = -1;
};

std::string WritePackage(std::uint32_t flashBytes) {
  vireo::PackageHeader header{true, 5, kPageSize, 16, 256};
  std::vector<std::uint8_t> flash(flashBytes);
  for (std::uint32_t i = 0; i < flashBytes; ++i) flash[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::uint8_t> bytes = vireo::BuildFirmwarePackage(header, {flash, {}, {}});
  const std::string path = (std::filesystem::temp_directory_path() / ("vireo-bench-station-" + std::to_string(::getpid()) + ".fw")).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

Child Spawn(std::vector<std::string> args) {
  Child child;
  child.Start = std::chrono::steady_clock::now();
  child.Pid = ::fork();
  if (child.Pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

Ended Reap(const Child& child) {
  int status = 0;
  struct rusage usage {};
  ::wait4(child.Pid, &status, 0, &usage);
  Ended ended;
  ended.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.Start).count();
  ended.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  ended.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// The line time of a board's own upgrade: every request and answer but the
// station's version requests before the upgrade's own (the last one).
double BoardLineSeconds(const vireo::devsim::Record& record) {
  std::size_t lastVersion = record.Requests.size();
  for (std::size_t i = 0; i < record.Requests.size(); ++i) {
    if (record.Requests[i].Code == vireo::blcCmdVersion) lastVersion = i;
  }
  double seconds = 0;
  for (std::size_t i = 0; i < record.Requests.size(); ++i) {
    const auto& r = record.Requests[i];
    if (r.Code == vireo::blcCmdVersion && i != lastVersion) continue;
    if (r.Speed == 0) continue;
    seconds += static_cast<double>(r.Frame.size() + r.Data.size() + r.Answer.size()) * 10.0 / r.Speed;
  }
  return seconds;
}

// A port on loopback that nothing listens on now.
unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

int ConnectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Visitors of the station's page while the station runs: one browser's
// stream, and with `strangers` the abuse of the page's places and thread.
class PageVisitors {
 public:
  PageVisitors(unsigned short port, bool strangers) : port_(port) {
    threads_.emplace_back([this] { Stream(); });
    threads_.emplace_back([this] { Poll(); });
    if (!strangers) return;
    threads_.emplace_back([this] { Loiterers(40, false); });
    threads_.emplace_back([this] { Loiterers(10, true); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { Pipeline(); });
  }
  ~PageVisitors() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  long Answers() const { return answers_.load(); }
  long Asked() const { return asked_.load(); }
  long Answered() const { return answered_.load(); }
  long Reconnects() const { return reconnects_.load(); }

 private:
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // A browser on the line's screen: /events, read all along.
  void Stream() {
    while (!stop_) {
      const int fd = ConnectTo(port_);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const std::string request = "GET /events HTTP/1.1\r\n" + Host() + "\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char chunk[65536];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      ::close(fd);
    }
  }

  // A script on the line reading /status twice a second, each on a new
  // connection, as a stranger does: answered within 2 s, or not.
  void Poll() {
    const std::string request = "GET /status HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n";
    while (!stop_) {
      ++asked_;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      const int fd = ConnectTo(port_);
      std::string heard;
      if (fd >= 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[65536];
        while (heard.find("\"ports\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) == 0) continue;
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          heard.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
      }
      if (heard.rfind("HTTP/1.1 200", 0) == 0 && heard.find("\"ports\"") != std::string::npos) ++answered_;
      std::this_thread::sleep_until(deadline - std::chrono::milliseconds(1500));
    }
  }

  // `count` connections that send nothing, or (`trickle`) a request a byte
  // a second; each one the page closes is opened again at once.
  void Loiterers(int count, bool trickle) {
    const std::string request = "GET /status HTTP/1.1\r\n" + Host() + "X-Slow: " + std::string(200, 's') + "\r\n\r\n";
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<std::size_t> sent(fds.size(), 0);
    auto lastByte = std::chrono::steady_clock::now();
    while (!stop_) {
      const bool byteNow = trickle && std::chrono::steady_clock::now() - lastByte >= std::chrono::seconds(1);
      if (byteNow) lastByte = std::chrono::steady_clock::now();
      std::vector<pollfd> polls;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) {
          fds[i] = ConnectTo(port_);
          sent[i] = 0;
          ++reconnects_;
        } else if (byteNow && sent[i] < request.size()) {
          if (::send(fds[i], request.data() + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
        }
        polls.push_back({fds[i], POLLIN, 0});
      }
      ::poll(polls.data(), polls.size(), 50);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0 || (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char chunk[4096];
        if (::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT) <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  // Requests near 8 KiB one after the other without waiting, under another
  // site's name (a page on loopback answers only its own).
  void Pipeline() {
    const std::string one = "GET /status HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) +
                            "\r\nX-Fill: " + std::string(7900, 'a') + "\r\n\r\n";
    std::string many;
    for (int i = 0; i < 16; ++i) many += one;
    char chunk[65536];
    while (!stop_) {
      const int fd = ConnectTo(port_);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++reconnects_;
      std::size_t at = 0;
      while (!stop_) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0) continue;
        if (p.revents & POLLIN) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n <= 0) break;
          ++answers_;
        }
        if (p.revents & (POLLHUP | POLLERR)) break;
        if (p.revents & POLLOUT) {
          const ssize_t n = ::send(fd, many.data() + at, many.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0) break;
          at = (at + static_cast<std::size_t>(n)) % many.size();
        }
      }
      ::close(fd);
    }
  }

  const unsigned short port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answers_{0};
  std::atomic<long> reconnects_{0};
  std::atomic<long> asked_{0};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

struct Rate {
  int Status = 1;
  double PerHour = 0;
};

std::string Boot() {
  const char* other = std::getenv("VIREO_BENCH_BOOT");
  return other != nullptr && *other != '\0' ? other : VIREO_BOOT;
}

Rate Throughput(const std::string& package, int boards, std::uint32_t gapMs, std::uint32_t speed,
                const std::string& label, const std::vector<std::string>& extra, unsigned short pagePort = 0,
                bool strangers = false) {
  constexpr int kPorts = 4;
  std::vector<std::unique_ptr<vireo::devsim::Simulator>> sims;
  std::vector<std::string> args = {Boot(), "upgrade", package, "--speed", std::to_string(speed), "--quiet",
                                   "--watch", "--count", std::to_string(boards)};
  args.insert(args.end(), extra.begin(), extra.end());
  for (int i = 0; i < kPorts; ++i) {
    vireo::devsim::SimulatorOptions options;
    options.EmulateLineTime = true;
    options.PageSize[vireo::blcCmdWriteFlash] = kPageSize;
    options.Boards = static_cast<std::uint32_t>(boards);
    options.BoardGapMs = gapMs;
    sims.push_back(std::make_unique<vireo::devsim::Simulator>(options));
    sims.back()->Start();
    args.insert(args.end(), {"--port", sims.back()->SlavePath()});
  }
  const Child child = Spawn(args);
  std::unique_ptr<PageVisitors> visitors;
  if (pagePort != 0) {
    // Once the page listens.
    for (int i = 0; i < 500; ++i) {
      const int fd = ConnectTo(pagePort);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    visitors = std::make_unique<PageVisitors>(pagePort, strangers);
  }
  const Ended run = Reap(child);
  const long reconnects = visitors ? visitors->Reconnects() : 0;
  const long answers = visitors ? visitors->Answers() : 0;
  const long asked = visitors ? visitors->Asked() : 0;
  const long answered = visitors ? visitors->Answered() : 0;
  visitors.reset();
  double idealPerHour = 0;
  double idealSeconds = 0;  // of the ports together
  double lineSeconds = 0;
  int upgraded = 0;
  // Boards after a port's first (found by a station already waiting, as on
  // a line), from the device's own clock: from being put in to the first
  // page request beyond the version exchange's line time (the station's own
  // share), and to the restart request beyond the board's line time.
  double shareMs = 0;
  double beyondBoardMs = 0;
  int timed = 0;
  const double versionExchangeMs = 2.0 * vireo::BootFrame::kSize * 10.0 * 1000.0 / speed;
  for (auto& sim : sims) {
    sim->Stop();
    double port = 0;
    const std::vector<vireo::devsim::Record> records = sim->BoardRecords();
    const std::vector<vireo::devsim::BoardTimes> times = sim->BoardTimeline();
    for (std::size_t b = 0; b < records.size(); ++b) {
      const auto& record = records[b];
      if (record.Count(vireo::devsim::Outcome::Restart) != 1) continue;
      ++upgraded;
      const double line = BoardLineSeconds(record);
      port += line;
      lineSeconds += line;
      if (b == 0 || b >= times.size() || times[b].FirstPage < 0 || times[b].Restarted < 0) continue;
      shareMs += times[b].FirstPage - times[b].Arrived - versionExchangeMs;
      beyondBoardMs += times[b].Restarted - times[b].Arrived - line * 1000.0;
      ++timed;
    }
    port += static_cast<double>(boards - 1) * gapMs / 1000.0;
    idealPerHour += boards * 3600.0 / port;
    idealSeconds += port;
  }
  const double perHour = upgraded * 3600.0 / run.WallSeconds;
  std::printf("throughput%s: %d ports x %d boards, gap %u ms, start speed %u, line time %.3f s a board\n",
              label.c_str(), kPorts, boards, gapMs, speed, lineSeconds / std::max(upgraded, 1));
  std::printf("  boards upgraded %d of %d, exit %d, wall %.1f s, cpu %.2f s\n", upgraded, kPorts * boards, run.Status,
              run.WallSeconds, run.CpuSeconds);
  std::printf("  boards/h %.0f, ideal %.0f, ratio %.3f (goal >= 0.95)\n", perHour, idealPerHour,
              perHour / idealPerHour);
  if (pagePort != 0) std::printf("  /status twice a second: %ld answered of %ld\n", answered, asked);
  if (strangers)
    std::printf("  strangers at the page: %ld connections opened, %ld answers to the pipelines\n", reconnects, answers);
  // The wall time beyond a port's ideal, a board: with the first board's
  // find (the station not yet in its quick probes) and the last board's
  // restart pause, which a shift of hundreds of boards spreads thin.
  const double beyondMs = (run.WallSeconds - idealSeconds / kPorts) * 1000.0 / boards;
  std::printf("  wall beyond the ideal: %.0f ms a board\n", beyondMs);
  if (timed > 0) {
    std::printf("  a board after the first (%d): %.1f ms on the fixture beyond its line time (goal <= 40), of it\n"
                "    %.1f ms from being put in to its first page beyond the version exchange's line time\n",
                timed, beyondBoardMs / timed, shareMs / timed);
  }
  return {run.Status == 0 && upgraded == kPorts * boards ? 0 : 1, perHour};
}

int Idle(const std::string& package, const char* trigger, int seconds) {
  constexpr int kPorts = 8;
  std::vector<std::unique_ptr<vireo::devsim::Simulator>> sims;
  std::vector<std::string> args = {Boot(), "upgrade", package, "--quiet", "--watch", "--trigger", trigger};
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (int i = 0; i < kPorts; ++i) {
    if (std::string(trigger) == "answer") {
      // A line whose far end never answers: no board on the fixture.
      vireo::devsim::SimulatorOptions options;
      options.TimedAdapter = true;
      options.StayAfterRestart = true;
      sims.push_back(std::make_unique<vireo::devsim::Simulator>(options));
      sims.back()->Start();
      args.insert(args.end(), {"--port", sims.back()->SlavePath()});
    } else {
      args.insert(args.end(), {"--port", folder + "/vireo-bench-absent-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(i)});
    }
  }
  const Child child = Spawn(args);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ::kill(child.Pid, SIGINT);
  const Ended run = Reap(child);
  for (auto& sim : sims) sim->Stop();
  const double share = run.CpuSeconds / run.WallSeconds * 100.0;
  std::printf("idle (%s): %d ports, %.1f s, cpu %.3f s = %.3f%% of one core (goal <= 1%%), exit %d\n", trigger,
              kPorts, run.WallSeconds, run.CpuSeconds, share, run.Status);
  return run.Status == 0 && share <= 1.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int boards = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  const auto gapMs = static_cast<std::uint32_t>(argc > 2 ? std::max(0, std::atoi(argv[2])) : 2000);
  const int idleSeconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
  const auto flashKib = static_cast<std::uint32_t>(argc > 4 ? std::max(1, std::atoi(argv[4])) : 64);
  const auto speed = static_cast<std::uint32_t>(argc > 5 ? std::max(1, std::atoi(argv[5])) : 115200);
  const std::string package = WritePackage(flashKib * 1024);
  int failures = Throughput(package, boards, gapMs, speed, "", {}).Status;
  if (const char* database = std::getenv("VIREO_BENCH_DB"); database != nullptr && *database != '\0') {
    const std::string journal = package + ".journal.jsonl";
    const std::string init = Boot() + " db init --db '" + database + "' >/dev/null";
    if (std::system(init.c_str()) != 0) {
      std::printf("throughput with the database: vireo-boot db init failed\n");
      ++failures;
    } else {
      failures += Throughput(package, boards, gapMs, speed, " with --db and --serial",
                             {"--db", database, "--log", journal, "--serial", "flash:16:4:le", "--serial-counter",
                              "bench-" + std::to_string(::getpid())})
                      .Status;
    }
    std::filesystem::remove(journal);
    std::filesystem::remove(journal + ".sent");
  }
  if (const char* page = std::getenv("VIREO_BENCH_PAGE"); page != nullptr && std::string(page) == "1") {
    const unsigned short port = FreePort();
    const std::vector<std::string> serve = {"--serve", "127.0.0.1:" + std::to_string(port)};
    const Rate calm = Throughput(package, boards, gapMs, speed, " with the page watched", serve, port, false);
    const Rate abused =
        Throughput(package, boards, gapMs, speed, " with the page watched and strangers at it", serve, port, true);
    const double ratio = abused.PerHour / calm.PerHour;
    std::printf("page: boards/h with strangers at the page against without %.4f (goal within 0.5%%)\n", ratio);
    failures += calm.Status + abused.Status + (ratio < 0.995 ? 1 : 0);
  }
  failures += Idle(package, "answer", idleSeconds);
  failures += Idle(package, "plug", idleSeconds);
  std::filesystem::remove(package);
  return failures == 0 ? 0 : 1;
}
