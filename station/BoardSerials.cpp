#include "station/BoardSerials.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/BoardLog.h"
#include "base/MachineId.h"

namespace vireo::station {

namespace {

constexpr auto kStoreRetryPause = std::chrono::seconds(1);

// Sleeps a retry pause in short steps, so that a stop is heard at once;
// false when a stop was asked.
bool PauseUnlessStopped(const std::function<bool()>& stopped) {
  // The steady clock keeps the pause its length when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + kStoreRetryPause;
  while (std::chrono::steady_clock::now() < until) {
    if (stopped()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Looks once more, for a stop asked during the last 50 ms sleep.
  return !stopped();
}

}  // namespace

std::string SerialWaitProblem(const SerialPlan& plan) {
  return plan.StoreIsDatabase ? "waiting for its serial number: the database cannot be reached"
                              : "waiting for its serial number: the serial file cannot be used";
}

serials::SerialHolder StationHolder(const std::string& port) { return {StationName(), port, MachineId()}; }

BoardSerial ReserveBoardSerial(RunSink& out, const std::string& port, const SerialPlan& plan,
                               const std::string& recordId, const std::function<bool()>& stopped,
                               const std::function<void(const std::string&)>& waits) {
  serials::SerialRequest request = plan.Request;
  request.RecordId = recordId;
  const serials::SerialHolder holder = StationHolder(port);
  bool told = false;
  for (;;) {
    try {
      const std::optional<std::uint64_t> value = plan.Store->Reserve(request, holder);
      if (told) {
        out.Error("vireo-boot: port " + port + ": the serial counter answers again; the board goes on\n");
        if (waits) waits({});
      }
      if (!value) return {BoardSerial::State::UsedUp, 0, {}};
      return {BoardSerial::State::Reserved, *value, {}};
    } catch (const serials::SerialStoreError& e) {
      // A refusal that no retry mends (a user that may not write, a value
      // out of the column's range) ends the port rather than waiting forever.
      if (e.Lasting()) {
        if (told && waits) waits({});
        return {BoardSerial::State::Refused, 0, e.what()};
      }
      if (!told) {
        // The status first: whoever reads the line finds the port saying so.
        if (waits) waits(SerialWaitProblem(plan));
        out.Error("vireo-boot: port " + port + ": cannot reserve the board's serial number (" + e.what() +
                  "); the board waits, nothing was sent to it, and the port asks again every second\n");
        told = true;
      }
    }
    if (!PauseUnlessStopped(stopped)) {
      if (told && waits) waits({});
      return {BoardSerial::State::Stopped, 0, {}};
    }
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
      if (e.Lasting()) {
        out.Error("vireo-boot: port " + port + ": cannot " + (passed ? "commit" : "void") + " serial number " +
                  std::to_string(value) + " (" + e.what() +
                  "); no retry mends that: it stays reserved, and the port's next start settles it\n");
        return;
      }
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

SerialSettler::~SerialSettler() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialSettler::Hand(std::function<void()> end) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Work(); });
      } catch (const std::system_error&) {
        // No thread to be had: the end is the port's own work, as it was.
      }
    }
    if (thread_.joinable()) {
      ends_.push_back(std::move(end));
      end = nullptr;
    }
  }
  if (end) {
    end();
    return;
  }
  changed_.notify_all();
}

bool SerialSettler::WaitUntilDone(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  while (busy_ || !ends_.empty()) {
    if (stopped()) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

void SerialSettler::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !ends_.empty(); });
    if (ends_.empty()) return;  // closing, with nothing left
    std::function<void()> end = std::move(ends_.front());
    ends_.pop_front();
    busy_ = true;
    lock.unlock();
    end();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace vireo::station
