// A production line's fixture: 1, 4 and 8 simulated devices upgraded in one
// run of vireo-boot, each with a 64 KiB flash region in 256-byte pages at
// 115200 baud, the devices answering only after the bytes' time on a real
// line (line-time emulation). The devices run in this process, vireo-boot in
// its own, so that its CPU time is its own.
//
// Prints, for each count, the run's wall time, its ratio to one device's run
// (the goal: 8 devices take at most 1.10 times as long as one) and the CPU
// time of vireo-boot per device.
//
//   build/release/bench/multi_port_upgrade [REPEATS]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devsim/Simulator.h"
#include "upgrade/FirmwarePackage.h"
#include "upgrade/PackageWriter.h"

namespace {

constexpr std::uint32_t kFlashBytes = 64 * 1024;
constexpr std::uint32_t kPageSize = 256;

struct Run {
  double WallSeconds = 0;
  double CpuSeconds = 0;  // vireo-boot's user + system time
  int Status = -1;
};

std::string WritePackage() {
  vireo::PackageHeader header{true, 5, kPageSize, 16, 256};
  std::vector<std::uint8_t> flash(kFlashBytes);
  for (std::uint32_t i = 0; i < kFlashBytes; ++i) flash[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::uint8_t> bytes = vireo::BuildFirmwarePackage(header, {flash, {}, {}});
  const std::string path = (std::filesystem::temp_directory_path() / "vireo-bench-64k.fw").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

Run UpgradeDevices(const std::string& package, int devices) {
  std::vector<std::unique_ptr<vireo::devsim::Simulator>> sims;
  std::vector<std::string> args = {VIREO_BOOT, "upgrade", package, "--speed", "115200", "--quiet"};
  for (int i = 0; i < devices; ++i) {
    vireo::devsim::SimulatorOptions options;
    options.EmulateLineTime = true;
    options.PageSize[vireo::blcCmdWriteFlash] = kPageSize;
    sims.push_back(std::make_unique<vireo::devsim::Simulator>(options));
    sims.back()->Start();
    args.insert(args.end(), {"--port", sims.back()->SlavePath()});
  }

  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto& sim : sims) sim->Stop();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string package = WritePackage();
  // The pure line time of one device's flash region: page requests and pages
  // out, answers in, 10 bits a byte.
  const double pages = kFlashBytes / kPageSize;
  const double lineSeconds = pages * (7 + kPageSize + 7) * 10.0 / 115200;
  std::printf("64 KiB flash in %d-byte pages at 115200 baud, line-time emulation; line time of the region %.2f s\n",
              kPageSize, lineSeconds);
  std::printf("%-8s %10s %10s %16s %8s\n", "devices", "wall_s", "ratio", "cpu_s/device", "exit");

  double oneDevice = 0;
  int failures = 0;
  for (const int devices : {1, 4, 8}) {
    // The best of the repeats: the machine's other load only ever adds time.
    Run best;
    for (int r = 0; r < repeats; ++r) {
      const Run run = UpgradeDevices(package, devices);
      if (r == 0 || run.WallSeconds < best.WallSeconds) best = run;
      if (run.Status != 0) ++failures;
    }
    if (devices == 1) oneDevice = best.WallSeconds;
    std::printf("%-8d %10.2f %10.3f %16.3f %8d\n", devices, best.WallSeconds, best.WallSeconds / oneDevice,
                best.CpuSeconds / devices, best.Status);
  }
  std::filesystem::remove(package);
  return failures == 0 ? 0 : 1;
}
