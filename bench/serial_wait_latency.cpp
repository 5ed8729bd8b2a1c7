// How long after a device's answer reaches the pseudo-terminal does
// WaitForData return? The answer lands at a random moment of the poll
// interval, as a device's would. Compared: the system clock, whose pause
// blocks on the port, a clock that only sleeps between looks, and a busy
// loop as the floor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "serial/Tcomsocket.h"
#include "tests/support/PtyPair.h"

namespace {

using Steady = std::chrono::steady_clock;

// Looks at the queue every poll interval and sleeps in between, never
// waiting on the port.
class SleepOnlyClock final : public vireo::TickClock {
 public:
  std::uint32_t GetTickCount() override { return vireo::SystemClock().GetTickCount(); }
  void Sleep(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Never pauses: looks at the queue in a busy loop. Not for use; it shows the
// pseudo-terminal's own hand-over time, the floor of the other two.
class SpinningClock final : public vireo::TickClock {
 public:
  std::uint32_t GetTickCount() override { return vireo::SystemClock().GetTickCount(); }
  void Sleep(std::uint32_t) override {}
};

void MeasureAnswerLatency(benchmark::State& state, vireo::TickClock& clock) {
  vireo::test::PtyPair pty;
  vireo::TCOMSocket socket;
  if (!socket.Connect(pty.Path(), 115200)) {
    state.SkipWithError(socket.LastError().Describe().c_str());
    return;
  }
  socket.Clock = &clock;

  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::atomic<Steady::rep> sentAt{0};
  std::thread device([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayUs(1000, 9000);
    int seen = 0;
    while (!stop) {
      if (round.load() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = round.load();
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      sentAt = Steady::now().time_since_epoch().count();
      pty.Send({0xA5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    }
  });

  std::vector<double> latenciesUs;
  std::uint8_t answer[7];
  for (auto _ : state) {
    round.fetch_add(1);
    const bool found = socket.WaitForData(7, 3000, nullptr, 10);
    const auto returnedAt = Steady::now().time_since_epoch().count();
    if (!found || socket.Read(answer, 7) != 7) {
      state.SkipWithError("no answer");
      break;
    }
    const double seconds = std::chrono::duration<double>(Steady::duration(returnedAt - sentAt.load())).count();
    state.SetIterationTime(seconds);
    latenciesUs.push_back(seconds * 1e6);
  }
  stop = true;
  round.fetch_add(1);
  device.join();

  if (!latenciesUs.empty()) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    const auto at = [&](double q) { return latenciesUs[static_cast<std::size_t>(q * (latenciesUs.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latenciesUs.back();
  }
}

void BM_AnswerLatency_PortWait(benchmark::State& state) { MeasureAnswerLatency(state, vireo::SystemClock()); }

void BM_AnswerLatency_SleepOnly(benchmark::State& state) {
  SleepOnlyClock clock;
  MeasureAnswerLatency(state, clock);
}

void BM_AnswerLatency_SpinBaseline(benchmark::State& state) {
  SpinningClock clock;
  MeasureAnswerLatency(state, clock);
}

BENCHMARK(BM_AnswerLatency_PortWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_AnswerLatency_SleepOnly)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_AnswerLatency_SpinBaseline)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
