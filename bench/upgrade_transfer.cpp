// How close a page transfer comes to the line's own speed: a 64 KiB flash
// region in 256-byte pages, sent at 115200 baud to the simulated device with
// line-time emulation (it answers only after the bytes' time on a real line),
// in confirmed mode (an answer frame per page) and in timed mode (the LIRA-17
// programmer: a computed wait per page, nothing read back).
//
// Counters: line_s is the pure line time of the bytes exchanged (10 bits a
// byte); ratio is the measured time over line_s.

#include <benchmark/benchmark.h>

#include <chrono>

#include "devsim/Simulator.h"
#include "serial/Tcomsocket.h"
#include "upgrade/BootFrame.h"
#include "upgrade/CommandContext.h"
#include "upgrade/PageTransfer.h"

namespace {

constexpr std::uint32_t kRegionBytes = 64 * 1024;
constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kBaud = 115200;

class SilentHost : public vireo::CommandHost {
 public:
  void AppendLog(const std::string&) override {}
  std::optional<std::string> ChooseFile(const vireo::FileDialogOptions&) override { return std::nullopt; }
  std::string PortText() override { return {}; }
  std::string SpeedText() override { return {}; }
  bool WithConfirmation() override { return true; }
};

void BM_FlashRegion64KiB(benchmark::State& state) {
  const bool confirmed = state.range(0) != 0;
  vireo::devsim::SimulatorOptions options;
  options.EmulateLineTime = true;
  options.TimedAdapter = !confirmed;
  options.PageSize[vireo::blcCmdWriteFlash] = kPageSize;

  const std::uint32_t pages = kRegionBytes / kPageSize;
  const std::uint32_t bytesOut = pages * (vireo::BootFrame::kSize + kPageSize);
  const std::uint32_t bytesIn = confirmed ? pages * vireo::BootFrame::kSize : 0;
  const double lineSeconds = (bytesOut + bytesIn) * 10.0 / kBaud;

  for (auto _ : state) {
    vireo::devsim::Simulator sim(options);
    sim.Start();
    SilentHost host;
    vireo::TCOMSocket port;
    vireo::CommandContext ctx{host, port, vireo::SystemClock()};
    if (!port.Connect(sim.SlavePath(), kBaud)) {
      state.SkipWithError("cannot open the simulator's pty");
      break;
    }
    std::vector<std::uint8_t> data(kRegionBytes);
    for (std::uint32_t i = 0; i < kRegionBytes; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    vireo::RegionBuffer region(std::move(data));

    const auto start = std::chrono::steady_clock::now();
    const bool sent = vireo::SendPages(ctx, vireo::RegionKind::Flash, kPageSize, region, confirmed, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    port.Close();
    sim.Stop();
    if (!sent) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.counters["line_s"] = lineSeconds;
    state.counters["ratio"] = seconds / lineSeconds;
  }
  state.SetLabel(confirmed ? "confirmed (RS-485/RS232)" : "timed (LIRA-17)");
}

BENCHMARK(BM_FlashRegion64KiB)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
