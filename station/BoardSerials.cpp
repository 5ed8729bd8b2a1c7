#include "station/BoardSerials.h"

#include <chrono>
#include <thread>

#include "base/BoardLog.h"
#include "base/MachineId.h"

namespace vireo::station {

namespace {

constexpr auto kStoreRetryPause = std::chrono::seconds(1);

// Sleeps a retry pause in short steps, so that a stop is heard at once;
// false when a stop was asked.
bool PauseUnlessStopped(const std::function<bool()>& stopped) {
  const auto until = std::chrono::steady_clock::now() + kStoreRetryPause;
  while (std::chrono::steady_clock::now() < until) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stopped();
}

}  // namespace

serials::SerialHolder StationHolder(const std::string& port) { return {StationName(), port, MachineId()}; }

BoardSerial ReserveBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan,
                               const std::string& recordId, const std::function<bool()>& stopped) {
  serials::SerialRequest request = plan.Request;
  request.RecordId = recordId;
  const serials::SerialHolder holder = StationHolder(port);
  bool told = false;
  for (;;) {
    try {
      const std::optional<std::uint64_t> value = plan.Store->Reserve(request, holder);
      if (told) out.Error("vireo-boot: port " + port + ": the serial counter answers again; the board goes on\n");
      if (!value) return {BoardSerial::State::UsedUp, 0};
      return {BoardSerial::State::Reserved, *value};
    } catch (const serials::SerialStoreError& e) {
      if (!told) {
        out.Error("vireo-boot: port " + port + ": cannot reserve the board's serial number (" + e.what() +
                  "); the board waits, nothing was sent to it, and the port asks again every second\n");
        told = true;
      }
    }
    if (!PauseUnlessStopped(stopped)) return {BoardSerial::State::Stopped, 0};
  }
}

void EndBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan, std::uint64_t value,
                    const std::string& recordId, bool passed, const std::function<bool()>& stopped) {
  const serials::SerialNumber number{plan.Request.Counter, value};
  bool told = false;
  std::string toldWhy;
  for (;;) {
    try {
      if (passed) {
        plan.Store->Commit(number, recordId);
      } else {
        plan.Store->Void(number, recordId, plan.Request.Reuse);
      }
      if (told) {
        out.Error("vireo-boot: port " + port + ": serial number " + std::to_string(value) + " " +
                  (passed ? "committed" : "voided") + " now\n");
      }
      return;
    } catch (const serials::SerialStoreError& e) {
      // Told again when the reason changes (the store back, but refusing).
      if (e.what() != toldWhy) {
        out.Error("vireo-boot: port " + port + ": cannot " + (passed ? "commit" : "void") + " serial number " +
                  std::to_string(value) + " (" + e.what() + "); asking again every second\n");
        told = true;
        toldWhy = e.what();
      }
    }
    if (!PauseUnlessStopped(stopped)) {
      out.Error("vireo-boot: port " + port + ": serial number " + std::to_string(value) +
                " stays reserved; the port's next start settles it\n");
      return;
    }
  }
}

}  // namespace vireo::station
