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

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::string Boot() {
  const char* other = std::getenv("VIREO_BENCH_BOOT");
  return other != nullptr && *other != '\0' ? other : VIREO_BOOT;
}

int Throughput(const std::string& package, int boards, std::uint32_t gapMs, std::uint32_t speed,
               const std::string& label, const std::vector<std::string>& extra) {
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
  const Ended run = Reap(Spawn(args));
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
  return run.Status == 0 && upgraded == kPorts * boards ? 0 : 1;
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
  int failures = Throughput(package, boards, gapMs, speed, "", {});
  if (const char* database = std::getenv("VIREO_BENCH_DB"); database != nullptr && *database != '\0') {
    const std::string journal = package + ".journal.jsonl";
    const std::string init = Boot() + " db init --db '" + database + "' >/dev/null";
    if (std::system(init.c_str()) != 0) {
      std::printf("throughput with the database: vireo-boot db init failed\n");
      ++failures;
    } else {
      failures += Throughput(package, boards, gapMs, speed, " with --db and --serial",
                             {"--db", database, "--log", journal, "--serial", "flash:16:4:le", "--serial-counter",
                              "bench-" + std::to_string(::getpid())});
    }
    std::filesystem::remove(journal);
    std::filesystem::remove(journal + ".sent");
  }
  failures += Idle(package, "answer", idleSeconds);
  failures += Idle(package, "plug", idleSeconds);
  std::filesystem::remove(package);
  return failures == 0 ? 0 : 1;
}
